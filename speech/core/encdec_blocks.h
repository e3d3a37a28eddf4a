// Graph blocks of the rotary encoder-decoder families (moonshine, moonshine_streaming):
// pre-norm transformer encoder layers, decoder layers with partial rotary self-attention,
// cross-attention and a gated feed-forward, and the key/value cache they share. Builders
// only add nodes; the families allocate, fill and compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::rotary_encdec {

// Rotated share of a head: trunc(head_dim * factor), rounded down to even.
int rotary_dims(int head_dim, float factor);
// head_dim rounded up to a multiple of `multiple` (multiple < 1: unchanged).
int padded_head_dim(int head_dim, int multiple);

// Width of every attention of one stack.
struct AttentionShape {
  int heads = 1;
  int head_dim = 1;    // h; the score scale is 1/sqrt(h)
  int padded_dim = 1;  // P >= h: heads widened with zeros for kernels that want aligned widths
  bool flash = true;   // fused flash attention, else soft-max of explicit scores
};

// The shape of `heads` heads of `head_dim`, padded to a multiple of `pad_multiple` (none below 1).
AttentionShape attention_shape(int heads, int head_dim, int pad_multiple, bool flash);

// Rotary settings; n_rot 0 turns the rotation off.
struct Rotary {
  int n_rot = 0;
  float theta = 10000.0f;
};

// q [h, Tq, H, B] and k, v [h, Tk, H, B] (any strides) -> [h * H, Tq, B]. `mask` (F16
// [Tk, Tq, 1, B] or broadcastable, additive) may be null.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       const AttentionShape& shape);

// x [h * H, n] -> rotated [h, H, n] with the positions (I32 [n]).
ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const Rotary& rotary,
                          int head_dim, int heads);

// w2 (SiLU(gate) * value) + b2, where fc1 gives [2G, n]: value rows first, gate rows second.
ggml_tensor* swiglu_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                        ggml_tensor* b2, int64_t gated_width);

struct EncoderLayerWeights {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

// One pre-norm encoder layer over x [d, T]: attention (rotary when `positions` is given,
// under `mask` F16 [T, T] when given), then a GELU (erf) feed-forward; both residual.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayerWeights& w,
                           const AttentionShape& shape, const Rotary& rotary, ggml_tensor* positions,
                           ggml_tensor* mask);

struct DecoderLayerWeights {
  ggml_tensor* norm_self = nullptr;
  ggml_tensor* self_q = nullptr;
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* self_out = nullptr;
  ggml_tensor* norm_cross = nullptr;
  ggml_tensor* cross_q = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_tensor* cross_out = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

// Self keys and values per layer, rotated; cross keys and values per layer. Head by head, so
// that attention reads each head's rows as they lie (B utterances, one block each; H heads of
// h values, D = H * h). Layouts in elements:
//   self  layer l, utterance b, head j, position p: (((l * B + b) * H + j) * n_ctx + p) * h
//   cross layer l, utterance b, head j, frame t:    (((l * B + b) * H + j) * T_enc + t) * h
struct KvCache {
  ggml_tensor* kv_self_k = nullptr;
  ggml_tensor* kv_self_v = nullptr;
  ggml_tensor* kv_cross_k = nullptr;
  ggml_tensor* kv_cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_filled = 0;
  int32_t T_enc = 0;
  int32_t n_batch = 1;
  bool cross_ready = false;
};

// kv_type 0 (F32) or 1 (F16). Messages are "<family> kv_cache: ..." (batched:
// "<family> kv_cache(batched): unsupported kv_type", other batched failures silent).
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
             int kv_type, const char* family);
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
                     int n_batch, int kv_type, const char* family);
void kv_free(KvCache& cache);

// How a decoder graph writes its new self keys and values.
enum class SelfWrite {
  kCopyAtPast,  // n tokens of one utterance copied to rows n_past ...
  kScatter,     // one token per utterance scattered to the row in `rows` (I64 [1, B])
};

// The graph-wide inputs of decoder layers.
struct DecoderStep {
  SelfWrite write = SelfWrite::kCopyAtPast;
  int n_tokens = 1;                   // per utterance
  int batch = 1;                      // utterances
  int n_past = 0;                     // kCopyAtPast only
  int n_kv = 1;                       // self positions attended
  int T_cross = 1;                    // cross frames per utterance in the cache
  ggml_tensor* positions = nullptr;   // I32 [n_tokens * batch]
  ggml_tensor* rows = nullptr;        // I64 [1, batch] (kScatter)
  ggml_tensor* self_mask = nullptr;   // F16 [n_kv, n_tokens, 1, batch] or null
  ggml_tensor* cross_mask = nullptr;  // F16 [T_cross, 1, 1, batch] or null
};

// One decoder layer l over x [D, n_tokens * batch]; the cache writes are expanded into gf
// before the attention that reads them.
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const DecoderLayerWeights& w,
                           int layer, const KvCache& cache, const AttentionShape& shape, const Rotary& rotary,
                           int64_t gated_width, const DecoderStep& step);

// One layer's cross keys or values x [D, T, B] into layer l's block of `cache_tensor` (a cache
// with T_enc == T and n_batch == B), split into heads of head_dim; the copy is expanded into gf.
void store_cross_heads(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* cache_tensor,
                       int layer, int head_dim);

// Cross keys and values of layer l from frames [D, T, B] into the cache (which has
// T_enc == T and n_batch == B); the copies are expanded into gf.
void write_cross_kv(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* frames, const DecoderLayerWeights& w,
                    int layer, const KvCache& cache, int head_dim);

// A graph that writes every decoder layer's cross keys and values of its input into a cache.
struct CrossKvGraph {
  ggml_tensor* input = nullptr;  // F32 [D, T, B], named by the family
  ggml_cgraph* graph = nullptr;
};

// For B utterances of T frames into a cache of that shape (T_enc == T, n_batch == B), the
// graph made with room for `graph_nodes`. Empty when refused: with `family` the refusal is
// logged as "<family> cross_kv: ..." (invalid arguments, a cache of another shape, no
// graph), without it is silent.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const std::vector<DecoderLayerWeights>& layers,
                                  int64_t d_model, int head_dim, const KvCache& cache, int32_t T, int32_t B,
                                  const char* input_name, size_t graph_nodes, const char* family);

}  // namespace transcribe::rotary_encdec
