/*
 * Binds the weight tensors of decoder layers by name, merges their gate and up matrices, and
 * chains the layers into a ggml graph. bind_decoder_layer leaves gate_up unset, and
 * pack_layers_gate_up provides it from the loaded matrices, so both must have succeeded before a
 * stack is built. The four stack functions share run_stack, which feeds one layer's output to the
 * next and reports the layer that failed; they differ in the block builder they call and the
 * extents they pass to it.
 */
#include "speech/core/causal_lm_stack.h"

#include <vector>

namespace transcribe::causal_lm {

// Copies pointers, not data, so the result reflects the layer at the time of the call: taken
// before packing, it carries a null ffn_gate_up. The separate gate and up tensors are not handed
// on.
BlockWeights DecoderLayer::block() const {
  BlockWeights b;
  b.attn_norm = norm_attn;
  b.ffn_norm = norm_ffn;
  b.wq = q;
  b.wk = k;
  b.wv = v;
  b.wo = o;
  b.q_norm = q_norm;
  b.k_norm = k_norm;
  b.ffn_gate_up = gate_up;
  b.ffn_down = down;
  return b;
}

void bind_decoder_layer(TensorLookup& t, const std::string& prefix, const DecoderLayerDims& dims,
                        DecoderLayer& layer) {
  // Shapes are in ggml order, input width first. With hidden 1024, 16 query heads and 8 key/value
  // heads of width 128, Q is 2048 and G is 1024, so q is {1024, 2048} and o is {2048, 1024}.
  const int64_t H = dims.hidden, Q = dims.q_width, G = dims.kv_width, I = dims.ffn;
  layer.norm_attn = t.get(prefix + "norm_attn.weight", kF32Types, {H});
  layer.norm_ffn = t.get(prefix + "norm_ffn.weight", kF32Types, {H});
  layer.q = t.get(prefix + "attn.q.weight", kMatrixTypes, {H, Q});
  layer.k = t.get(prefix + "attn.k.weight", kMatrixTypes, {H, G});
  layer.v = t.get(prefix + "attn.v.weight", kMatrixTypes, {H, G});
  layer.o = t.get(prefix + "attn.o.weight", kMatrixTypes, {Q, H});
  // Without these norms no lookup is made, so their absence does not count as a failed binding,
  // and both pointers stay null in a fresh layer.
  if (dims.qk_norm > 0) {
    layer.q_norm = t.get(prefix + "attn.q_norm.weight", kF32Types, {dims.qk_norm});
    layer.k_norm = t.get(prefix + "attn.k_norm.weight", kF32Types, {dims.qk_norm});
  }
  layer.gate = t.get(prefix + "ffn.gate.weight", kMatrixTypes, {H, I});
  layer.up = t.get(prefix + "ffn.up.weight", kMatrixTypes, {H, I});
  layer.down = t.get(prefix + "ffn.down.weight", kMatrixTypes, {I, H});
}

transcribe_status pack_layers_gate_up(ggml_backend_t backend, int n_embd, int n_ff,
                                      std::span<DecoderLayer> layers, PackedGateUp& packed,
                                      const char* family) {
  std::vector<GateUpEntry> entries;
  entries.reserve(layers.size());
  // Each entry holds the address of a layer's gate_up, so the layers must not move until
  // pack_gate_up returns. Iterating by value would hand out addresses of temporaries.
  for (DecoderLayer& l : layers) entries.push_back({l.gate, l.up, &l.gate_up});
  if (pack_gate_up(backend, n_embd, n_ff, entries, packed, family)) return TRANSCRIBE_OK;
  packed_free(packed);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

namespace {

// Runs `block(x, layer weights, layer index)` over the layers in order.
template <class Block>
ggml_tensor* run_stack(ggml_tensor* x, std::span<const DecoderLayer> layers, int32_t* failed, Block block) {
  // An empty span returns x unchanged.
  for (size_t l = 0; l < layers.size(); ++l) {
    x = block(x, layers[l].block(), static_cast<int32_t>(l));
    if (x == nullptr) {
      // Written on failure alone, so a caller must look at the returned pointer before it reads
      // the index.
      if (failed != nullptr) *failed = static_cast<int32_t>(l);
      return nullptr;
    }
  }
  return x;
}

}  // namespace

ggml_tensor* stack_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                        std::span<const DecoderLayer> layers, const BlockHparams& hp, const KvCache& kv,
                        int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                        bool use_flash, int32_t* failed) {
  return run_stack(x, layers, failed, [&](ggml_tensor* in, const BlockWeights& w, int32_t l) {
    // The index l selects the cache layer, so the span must start at the decoder's first layer; a
    // later subspan would again use cache layers from 0.
    return block_step(ctx, graph, in, w, hp, kv, l, n_kv, mask, positions, rows, use_flash);
  });
}

ggml_tensor* stack_prefill_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                 std::span<const DecoderLayer> layers, const BlockHparams& hp,
                                 const KvCache& kv, int32_t n_tokens, int32_t n_kv, ggml_tensor* mask,
                                 ggml_tensor* positions, ggml_tensor* rows, bool use_flash, int32_t* failed) {
  return run_stack(x, layers, failed, [&](ggml_tensor* in, const BlockWeights& w, int32_t l) {
    return block_prefill_chunk(ctx, graph, in, w, hp, kv, l, n_tokens, n_kv, mask, positions, rows,
                               use_flash);
  });
}

ggml_tensor* stack_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                std::span<const DecoderLayer> layers, const BlockHparams& hp,
                                const KvCache& kv, int32_t n_kv, int32_t n_seq, ggml_tensor* mask,
                                ggml_tensor* positions, ggml_tensor* rows, bool use_flash, int32_t* failed) {
  return run_stack(x, layers, failed, [&](ggml_tensor* in, const BlockWeights& w, int32_t l) {
    return block_step_batched(ctx, graph, in, w, hp, kv, l, n_kv, n_seq, mask, positions, rows, use_flash);
  });
}

// Unlike the other three builders, this one takes no n_kv; the block gets n_tokens and n_seq as
// its extents.
ggml_tensor* stack_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   std::span<const DecoderLayer> layers, const BlockHparams& hp,
                                   const KvCache& kv, int32_t n_tokens, int32_t n_seq, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool use_flash,
                                   int32_t* failed) {
  return run_stack(x, layers, failed, [&](ggml_tensor* in, const BlockWeights& w, int32_t l) {
    return block_prefill_batched(ctx, graph, in, w, hp, kv, l, n_tokens, n_seq, mask, positions, rows,
                                 use_flash);
  });
}

}  // namespace transcribe::causal_lm
