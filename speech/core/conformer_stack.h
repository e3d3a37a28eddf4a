// The batch-norm FastConformer encoder of the encoder-decoder families (canary, cohere-asr)
// as one graph piece: band-major log-mel features through the subsampling front and every
// conformer layer, with the relative-position table as an input. The caller names the taps
// it keeps and adds what follows the last layer.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "speech/core/conformer.h"
#include "speech/core/conformer_weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe {

struct ConformerStackOptions {
  int32_t n_heads = 1;
  int32_t conv_kernel = 0;
  int kv_cast = 0;  // the session's flash request: off 0 (F32), on 1 (F16), auto
  bool use_flash = false;
  bool direct_pw = false;
  bool direct_dw = false;
  const char* family = "";  // prefixes the pre-encode's messages
  // Called with each layer's output as soon as it is built, before the next layer reads it
  // (so a name given here is the one the next layer's views carry).
  std::function<void(int32_t layer, int32_t n_layers, ggml_tensor* out)> on_layer;
};

struct ConformerStack {
  ggml_tensor* mel = nullptr;             // "mel.in" F32 [frames, bands]
  ggml_tensor* pos_emb = nullptr;         // "pos_emb.in" F32 [d, 2T - 1]
  ggml_tensor* pre_encode_out = nullptr;  // kept for the dumps
  ggml_tensor* out = nullptr;             // the last layer's output; null when a piece failed
};

// Whether the stack can be built over `n_mel_frames` frames of a model with these bands and
// subsampling: only 128 bands subsampled by 8 are. Logs "<family> encoder: invalid arg ..."
// or "<family> encoder: unsupported geometry ..." when not.
bool conformer_stack_input_ok(const ggml_context* ctx, int32_t n_mel_frames, int32_t subsampling_factor,
                              int32_t num_mels, const char* family);

ConformerStack build_conformer_stack(ggml_context* ctx, const PreEncodeWeights& pre,
                                     const std::vector<BatchNormConformerLayer>& layers, int32_t d_model,
                                     int32_t n_mel_frames, int32_t n_bands,
                                     const ConformerStackOptions& options);

// What an encoder graph built on the stack hands its family: the stack's inputs, the output,
// the kept outputs of the first, a middle and the last layer, and the graph. The family's
// record adds what follows the last layer.
struct ConformerEncoderGraph {
  ggml_tensor* mel = nullptr;      // "mel.in" F32 [frames, 128]
  ggml_tensor* pos_emb = nullptr;  // "pos_emb.in" F32 [d, 2T - 1]
  ggml_tensor* output = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  int32_t mid_index = -1;
  int32_t last_index = -1;
  ggml_cgraph* graph = nullptr;
};

// For the stack's on_layer: keeps layer `l`'s output, named "enc.block.<l>.out", when it is
// the first layer, layer `mid` or the last one (these two only when not the first).
void keep_block_output(ConformerEncoderGraph& g, int32_t l, int32_t n_layers, int32_t mid, ggml_tensor* out);

// The stack's inputs and pre-encode output into `g`.
void take_stack_inputs(ConformerEncoderGraph& g, const ConformerStack& stack);

// Flags g.output as the graph's output and builds the graph up to it; false, logged as
// "<family> encoder: ggml_new_graph_custom failed", when the graph cannot be made.
bool close_encoder_graph(ggml_context* ctx, ConformerEncoderGraph& g, const char* family);

// Host contents of the stack's "pos_emb.in" of `rows` rows (2T - 1): relative positions
// T - 1 down to -(T - 1).
void fill_stack_position_table(std::vector<float>& out, int32_t d_model, int32_t rows);

}  // namespace transcribe
