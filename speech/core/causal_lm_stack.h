// The decoder stack of the audio-language families: the tensors of one causal-LM layer as
// their files store them, their checked binding by name, and the input run through every
// layer's block. The gate and up matrices are read separately and packed into gate_up once
// the data is in memory (pack_gate_up).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "speech/core/batched_decode.h"
#include "speech/core/causal_lm.h"
#include "speech/core/gguf_load.h"

namespace transcribe::causal_lm {

struct DecoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* q_norm = nullptr;  // only in layers with per-head query/key norms
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* gate_up = nullptr;

  // The layer as the shared blocks read it.
  BlockWeights block() const;
};

struct DecoderLayerDims {
  int64_t hidden = 0;
  int64_t q_width = 0;   // query heads x head width
  int64_t kv_width = 0;  // key/value heads x head width
  int64_t ffn = 0;
  int64_t qk_norm = 0;  // width of the per-head query/key norms; 0 when the layer has none
};

// Binds "<prefix>norm_attn.weight", "norm_ffn", the four attention matrices "attn.{q,k,v,o}",
// the norms "attn.{q,k}_norm" when the dims ask for them, and "ffn.{gate,up,down}", in that
// order; a failure is logged by the lookup and leaves t.ok false.
void bind_decoder_layer(TensorLookup& t, const std::string& prefix, const DecoderLayerDims& dims,
                        DecoderLayer& layer);

// Packs every layer's gate and up matrices into its gate_up (pack_gate_up); on failure the
// packed storage is freed again and the status is 4.
transcribe_status pack_layers_gate_up(ggml_backend_t backend, int n_embd, int n_ff,
                                      std::span<DecoderLayer> layers, PackedGateUp& packed,
                                      const char* family);

// x through every layer's block of one kind (see causal_lm.h), layer l using
// cache layer l. Null when a block could not be built; `failed`, when given, is then that
// layer.
ggml_tensor* stack_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                        std::span<const DecoderLayer> layers, const BlockHparams& hp, const KvCache& kv,
                        int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                        bool use_flash, int32_t* failed = nullptr);
ggml_tensor* stack_prefill_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                 std::span<const DecoderLayer> layers, const BlockHparams& hp,
                                 const KvCache& kv, int32_t n_tokens, int32_t n_kv, ggml_tensor* mask,
                                 ggml_tensor* positions, ggml_tensor* rows, bool use_flash,
                                 int32_t* failed = nullptr);
ggml_tensor* stack_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                std::span<const DecoderLayer> layers, const BlockHparams& hp,
                                const KvCache& kv, int32_t n_kv, int32_t n_seq, ggml_tensor* mask,
                                ggml_tensor* positions, ggml_tensor* rows, bool use_flash,
                                int32_t* failed = nullptr);
ggml_tensor* stack_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   std::span<const DecoderLayer> layers, const BlockHparams& hp,
                                   const KvCache& kv, int32_t n_tokens, int32_t n_seq, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool use_flash,
                                   int32_t* failed = nullptr);

}  // namespace transcribe::causal_lm
