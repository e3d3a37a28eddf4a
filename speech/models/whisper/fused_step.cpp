/*
 * Runs parts of a decoder step for a single token as joined custom ggml nodes: embedding, norm
 * with the q, k and v products, norm with one product, and product with residual. The builder
 * methods record weights in a FusedNode and hand its address to ggml as userdata; the callbacks
 * read it when the graph is computed, so the FusedStepNodes must outlive that. Threads split the
 * output rows, and each prepares the full input in its own scratch. fused_step_available checks
 * the backend and the weights for what the callbacks assume, as they read tensor data directly
 * through host pointers.
 */
#include "speech/models/whisper/fused_step.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml-cpu.h"
#include "speech/models/whisper/layer_norm_row.h"

namespace transcribe::whisper {

// One joined node's weights and tensors. Pointers only: the tensors belong to the model, the
// cache and the graph's context.
struct FusedNode {
  // A null norm_b means no offset is added. norm_linear_node also accepts a null norm_w, for a
  // norm without scale.
  const ggml_tensor* norm_w = nullptr;
  const ggml_tensor* norm_b = nullptr;
  // The slots depend on the node: embed keeps the token table in 0 and the positions in 1,
  // norm_qkv keeps q, k and v in that order, and the other two use slot 0 alone.
  const ggml_tensor* weight[3] = {nullptr, nullptr, nullptr};
  const ggml_tensor* bias[3] = {nullptr, nullptr, nullptr};
  // Set by norm_qkv alone, whose callback writes one row into each.
  ggml_tensor* cache_k = nullptr;
  ggml_tensor* cache_v = nullptr;
  bool gelu = false;
};

struct FusedStepNodes {
  // A deque, because emplace_back leaves existing elements where they are. The graph holds the
  // address of each node, and a growing vector would move them.
  std::deque<FusedNode> nodes;
};

namespace {

constexpr float kNormEps = 1e-5f;  // the decoder's layer norms
constexpr float kSqrtHalf = 0.70710678118654752440084436210484f;

// Scratch of one compute thread: the normalised input, its conversion for the dot products,
// and the key and value rows before they are stored in the cache's type.
struct ThreadScratch {
  std::vector<float> normed;
  std::vector<char> converted;
  std::vector<float> rows;
};

// The buffers keep their capacity from one node to the next, so repeated steps seldom allocate.
// Pointers into them last only until the same thread resizes them again.
ThreadScratch& scratch() {
  thread_local ThreadScratch s;
  return s;
}

const float* f32(const ggml_tensor* t) {
  return static_cast<const float*>(t->data);
}

// The input of a product with `weight`, converted as ggml's matrix product converts its
// second operand (to the weights' dot-product type); x itself when that type is F32.
const void* dot_operand(const ggml_tensor* weight, const float* x, int64_t n, ThreadScratch& s) {
  const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(weight->type);
  // The caller's own array comes back here, so x must stay unchanged while the operand is in use.
  if (traits->vec_dot_type == GGML_TYPE_F32) return x;
  s.converted.resize(ggml_row_size(traits->vec_dot_type, n));
  ggml_get_type_traits_cpu(traits->vec_dot_type)->from_float(x, s.converted.data(), n);
  return s.converted.data();
}

// Row r of weight times the converted input, as ggml's matrix product computes each element.
float dot_row(const ggml_tensor* weight, int64_t r, const void* operand) {
  float out = 0.0f;
  // The final 1 asks for a single row per call, so the stride arguments of 0 play no part. The row
  // is found through nb[1], which also holds for quantised types.
  ggml_get_type_traits_cpu(weight->type)
      ->vec_dot(static_cast<int>(weight->ne[0]), &out, 0,
                static_cast<const char*>(weight->data) + r * weight->nb[1], 0, operand, 0, 1);
  return out;
}

// The rows [first, last) of `rows` this thread computes.
void share(int64_t rows, int ith, int nth, int64_t& first, int64_t& last) {
  // Multiplying before dividing spreads the remainder: 10 rows over 4 threads give 2, 3, 2 and 3.
  first = rows * ith / nth;
  last = rows * (ith + 1) / nth;
}

float gelu(float x) {
  return 0.5f * x * (1.0f + std::erf(x * kSqrtHalf));
}

void embed_node(ggml_tensor* dst, int ith, int, void* userdata) {
  // The node is built with one task; this check keeps the work on thread 0 in any case.
  if (ith != 0) return;
  const auto& node = *static_cast<const FusedNode*>(userdata);
  const ggml_tensor* tokens = node.weight[0];
  const ggml_tensor* positions = node.weight[1];
  const int64_t d = dst->ne[0];
  const int32_t token = *static_cast<const int32_t*>(dst->src[0]->data);
  const int32_t pos = *static_cast<const int32_t*>(dst->src[1]->data);
  auto* x = static_cast<float*>(dst->data);
  // An index outside either table gives an all-zero embedding instead of a read past the end.
  if (token < 0 || token >= tokens->ne[1] || pos < 0 || pos >= positions->ne[1]) {
    std::fill(x, x + d, 0.0f);
    return;
  }
  const char* row = static_cast<const char*>(tokens->data) + token * tokens->nb[1];
  if (tokens->type == GGML_TYPE_F16) {
    ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(row), x, d);
  } else if (tokens->type == GGML_TYPE_BF16) {
    ggml_cpu_bf16_to_fp32(reinterpret_cast<const ggml_bf16_t*>(row), x, d);
  } else if (tokens->type == GGML_TYPE_F32) {
    std::memcpy(x, row, static_cast<size_t>(d) * sizeof(float));
  } else {
    // Quantised types end up here. fused_step_available has already required a to_float for any
    // type beyond the three above.
    ggml_get_type_traits(tokens->type)->to_float(row, x, d);
  }
  const float* p =
      reinterpret_cast<const float*>(static_cast<const char*>(positions->data) + pos * positions->nb[1]);
  // The positions are read as plain floats, which is why fused_step_available insists on F32 for
  // them.
  for (int64_t i = 0; i < d; ++i) x[i] = x[i] + p[i];
}

// Stores values of one cache row: `count` values from element `from` of the d-wide row, which
// lies head by head in `cache` ([hd, rows, H]) at row `position`.
void store_cache_row(ggml_tensor* cache, int64_t position, int64_t from, const float* values, int64_t count) {
  const int64_t hd = cache->ne[0];
  const ggml_from_float_t convert = ggml_get_type_traits_cpu(cache->type)->from_float;
  // A range may start or end inside a head, and heads lie nb[2] bytes apart, so it is stored one
  // head at a time. With hd = 4, from = 5 and count = 6, the first run is 3 values at offset 1 of
  // head 1 and the second is 3 values at the start of head 2.
  while (count > 0) {
    const int64_t head = from / hd;
    const int64_t within = from % hd;
    const int64_t run = std::min(count, hd - within);
    // The offset within a head is counted in single elements, so the cache type must store each
    // value separately, not in blocks.
    char* at = static_cast<char*>(cache->data) + head * cache->nb[2] + position * cache->nb[1] +
               within * static_cast<int64_t>(ggml_type_size(cache->type));
    convert(values, at, run);
    values += run;
    from += run;
    count -= run;
  }
}

void norm_qkv_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto& node = *static_cast<const FusedNode*>(userdata);
  const ggml_tensor* x = dst->src[0];
  const int64_t d = x->ne[0];
  int64_t first = 0, last = 0;
  // The q, k and v outputs are treated as one list of 3 * d rows. With d = 4 and two threads,
  // thread 0 takes [0,6), which is all of q and the first half of k, and thread 1 takes the rest.
  share(3 * d, ith, nth, first, last);
  // A thread without rows leaves before doing the norm, which would be wasted work.
  if (first >= last) return;
  ThreadScratch& s = scratch();
  s.normed.resize(static_cast<size_t>(d));
  // Each output row needs the whole normalised input, so every thread with work computes all of it
  // for itself and the threads need not wait for one another.
  layer_norm_row(f32(x), d, kNormEps, f32(node.norm_w), node.norm_b ? f32(node.norm_b) : nullptr,
                 s.normed.data());
  const void* operand = dot_operand(node.weight[0], s.normed.data(), d, s);
  // The index is read as 64-bit, so the kv_idx tensor must be I64.
  const int64_t position = *static_cast<const int64_t*>(dst->src[1]->data);
  // With a position outside either cache, q is still produced but nothing is stored.
  const bool position_ok = position >= 0 && position < node.cache_k->ne[1] && position < node.cache_v->ne[1];
  auto* q = static_cast<float*>(dst->data);
  s.rows.resize(static_cast<size_t>(d));
  for (int part = 0; part < 3; ++part) {
    // Clips the thread's range to this part and makes it relative to the part. For [6,12) and d =
    // 4, q gives lo = 6 and hi = 4 and is skipped, k gives 2 to 4 and v gives 0 to 4.
    const int64_t lo = std::max(first, part * d) - part * d;
    const int64_t hi = std::min(last, (part + 1) * d) - part * d;
    if (lo >= hi) continue;
    const ggml_tensor* weight = node.weight[part];
    const float* bias = node.bias[part] ? f32(node.bias[part]) : nullptr;
    // Only q is the node's output. Keys and values are side effects: they are gathered as floats
    // in scratch and then converted into the cache.
    float* out = part == 0 ? q : s.rows.data();
    for (int64_t r = lo; r < hi; ++r) {
      const float v = dot_row(weight, r, operand);
      out[r] = bias != nullptr ? v + bias[r] : v;
    }
    // Only the rows this thread computed are stored; the other elements of s.rows may be left from
    // earlier work.
    if (part > 0 && position_ok)
      store_cache_row(part == 1 ? node.cache_k : node.cache_v, position, lo, s.rows.data() + lo, hi - lo);
  }
}

void norm_linear_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto& node = *static_cast<const FusedNode*>(userdata);
  const ggml_tensor* x = dst->src[0];
  const int64_t d = x->ne[0];
  int64_t first = 0, last = 0;
  // Here the output length is that of the weight's rows and may differ from d, as in a
  // feed-forward expansion.
  share(dst->ne[0], ith, nth, first, last);
  if (first >= last) return;
  ThreadScratch& s = scratch();
  s.normed.resize(static_cast<size_t>(d));
  layer_norm_row(f32(x), d, kNormEps, node.norm_w ? f32(node.norm_w) : nullptr,
                 node.norm_b ? f32(node.norm_b) : nullptr, s.normed.data());
  const void* operand = dot_operand(node.weight[0], s.normed.data(), d, s);
  const float* bias = node.bias[0] ? f32(node.bias[0]) : nullptr;
  auto* y = static_cast<float*>(dst->data);
  for (int64_t r = first; r < last; ++r) {
    float v = dot_row(node.weight[0], r, operand);
    if (bias != nullptr) v = v + bias[r];
    // The activation follows the bias, so the node gives GELU(Wx + b) when the flag is set.
    y[r] = node.gelu ? gelu(v) : v;
  }
}

void linear_residual_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto& node = *static_cast<const FusedNode*>(userdata);
  const ggml_tensor* a = dst->src[0];
  const float* residual = f32(dst->src[1]);
  int64_t first = 0, last = 0;
  share(dst->ne[0], ith, nth, first, last);
  if (first >= last) return;
  ThreadScratch& s = scratch();
  const void* operand = dot_operand(node.weight[0], f32(a), a->ne[0], s);
  const float* bias = node.bias[0] ? f32(node.bias[0]) : nullptr;
  auto* y = static_cast<float*>(dst->data);
  for (int64_t r = first; r < last; ++r) {
    float v = dot_row(node.weight[0], r, operand);
    if (bias != nullptr) v = v + bias[r];
    // Product and bias are summed first and the residual is added to that; another grouping could
    // round differently.
    y[r] = residual[r] + v;
  }
}

// Tells whether dot_operand and dot_row can handle this weight: readable from the host,
// contiguous, with a one-row dot product and a conversion from float to the type it expects. A
// null weight fails, unlike in host_f32.
bool host_product(const ggml_tensor* w) {
  if (w == nullptr || w->buffer == nullptr || !ggml_backend_buffer_is_host(w->buffer)) return false;
  const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(w->type);
  return traits != nullptr && traits->vec_dot != nullptr && traits->nrows == 1 &&
         ggml_get_type_traits_cpu(traits->vec_dot_type)->from_float != nullptr &&
         w->ne[0] % ggml_blck_size(traits->vec_dot_type) == 0 && ggml_is_contiguous(w);
}

// Null passes, because biases are optional. A tensor that is required needs its own null check, as
// dec_pos_emb has below.
bool host_f32(const ggml_tensor* t) {
  return t == nullptr || (t->type == GGML_TYPE_F32 && t->buffer != nullptr &&
                          ggml_backend_buffer_is_host(t->buffer) && ggml_is_contiguous(t));
}

}  // namespace

// A single unsuitable tensor rejects the whole model; there is no choice layer by layer.
bool fused_step_available(ggml_backend_t backend, const WhisperWeights& w) {
  if (backend == nullptr || !ggml_backend_is_cpu(backend) || w.dec_layers.empty()) return false;
  if (!host_product(w.token_embd) || w.dec_pos_emb == nullptr || !host_f32(w.dec_pos_emb) ||
      !host_f32(w.dec_final_norm_w) || !host_f32(w.dec_final_norm_b))
    return false;
  const ggml_type token_type = w.token_embd->type;
  if (token_type != GGML_TYPE_F16 && token_type != GGML_TYPE_BF16 && token_type != GGML_TYPE_F32 &&
      ggml_get_type_traits(token_type)->to_float == nullptr)
    return false;
  for (const WhisperDecoderLayer& L : w.dec_layers) {
    for (const WhisperAttention* a : {&L.self_attn, &L.cross_attn}) {
      if (!host_product(a->q_w) || !host_product(a->out_w) || !host_f32(a->norm_w) || !host_f32(a->norm_b) ||
          !host_f32(a->q_b) || !host_f32(a->out_b))
        return false;
    }
    // No key bias is checked, as norm_qkv does not use one.
    if (!host_product(L.self_attn.k_w) || !host_product(L.self_attn.v_w) || !host_f32(L.self_attn.v_b) ||
        !host_product(L.ffn.fc1_w) || !host_product(L.ffn.fc2_w) || !host_f32(L.ffn.norm_w) ||
        !host_f32(L.ffn.norm_b) || !host_f32(L.ffn.fc1_b) || !host_f32(L.ffn.fc2_b))
      return false;
  }
  return true;
}

// Shared ownership lets the nodes be kept alive for as long as a graph refers to them.
std::shared_ptr<FusedStepNodes> new_fused_step_nodes() {
  return std::make_shared<FusedStepNodes>();
}

ggml_tensor* FusedStepBuilder::embed(const WhisperWeights& w, ggml_tensor* token_id, ggml_tensor* pos_id) {
  FusedNode& node = nodes_->nodes.emplace_back();
  node.weight[0] = w.token_embd;
  node.weight[1] = w.dec_pos_emb;
  ggml_tensor* args[] = {token_id, pos_id};
  // One task is enough for a single row. The two tables are reached through the node's userdata
  // and are not graph arguments.
  return ggml_custom_4d(ctx_, GGML_TYPE_F32, w.token_embd->ne[0], 1, 1, 1, args, 2, embed_node, 1, &node);
}

// The result is the query row alone. It has q_w->ne[1] values, while the callback splits its rows
// by the length of x, so the two lengths must agree.
ggml_tensor* FusedStepBuilder::norm_qkv(ggml_tensor* x, ggml_tensor* kv_idx, const WhisperAttention& attn,
                                        ggml_tensor* cache_k, ggml_tensor* cache_v) {
  FusedNode& node = nodes_->nodes.emplace_back();
  node.norm_w = attn.norm_w;
  node.norm_b = attn.norm_b;
  node.weight[0] = attn.q_w;
  node.weight[1] = attn.k_w;
  node.weight[2] = attn.v_w;
  node.bias[0] = attn.q_b;
  // Slot 1 is left null, so the key product gets no bias.
  node.bias[2] = attn.v_b;
  node.cache_k = cache_k;
  node.cache_v = cache_v;
  // The cache rows are arguments too, so that the graph knows this node writes them; and the
  // weights, so that it knows what the node reads (the step's thread count weighs them).
  ggml_tensor* args[] = {x, kv_idx, cache_k, cache_v, attn.q_w, attn.k_w, attn.v_w};
  return ggml_custom_4d(ctx_, GGML_TYPE_F32, attn.q_w->ne[1], 1, 1, 1, args, 7, norm_qkv_node,
                        GGML_N_TASKS_MAX, &node);
}

ggml_tensor* FusedStepBuilder::norm_linear(ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                           ggml_tensor* weight, ggml_tensor* bias, bool gelu) {
  FusedNode& node = nodes_->nodes.emplace_back();
  node.norm_w = norm_w;
  node.norm_b = norm_b;
  node.weight[0] = weight;
  node.bias[0] = bias;
  node.gelu = gelu;
  // x must stay first, since the callback reads its input from src[0]. The weight is listed as a
  // source, but the callback takes it from the node.
  ggml_tensor* args[] = {x, weight};
  return ggml_custom_4d(ctx_, GGML_TYPE_F32, weight->ne[1], 1, 1, 1, args, 2, norm_linear_node,
                        GGML_N_TASKS_MAX, &node);
}

// Computes residual + (weight * a + bias) without a norm. The residual needs weight->ne[1] values,
// one for each output row.
ggml_tensor* FusedStepBuilder::linear_residual(ggml_tensor* a, ggml_tensor* residual, ggml_tensor* weight,
                                               ggml_tensor* bias) {
  FusedNode& node = nodes_->nodes.emplace_back();
  node.weight[0] = weight;
  node.bias[0] = bias;
  ggml_tensor* args[] = {a, residual, weight};
  return ggml_custom_4d(ctx_, GGML_TYPE_F32, weight->ne[1], 1, 1, 1, args, 3, linear_residual_node,
                        GGML_N_TASKS_MAX, &node);
}

}  // namespace transcribe::whisper
