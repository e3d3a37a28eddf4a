/*
 * Adds the tensor specs of a causal decoder to a builder, either with random weights or with
 * designed ones whose output can be predicted by hand. In the designed form attention adds nothing
 * to the residual, so a token's embedding reaches the head changed only by feed-forward moves and
 * the output norm. chain_moves turns a wanted token sequence into those moves, which the qk-norm
 * layers encode in their first layer.
 */
#include "tests/speech/kit/causal_lm_specs.h"

#include <string>
#include <utility>
#include <vector>

namespace speech_test {
namespace {

// A random matrix at half scale, or with `designed` a zero one, so that its branch adds nothing.
void matrix_zero_when_designed(TensorSpecBuilder& b, const std::string& name, std::vector<int64_t> ne,
                               bool designed) {
  if (designed)
    b.constant(name, std::move(ne), 0.0f, TensorSpecBuilder::kMatrix);
  else
    b.random(name, std::move(ne), TensorSpecBuilder::kMatrix, 0.5f);
}

}  // namespace

void attention_projection_specs(TensorSpecBuilder& b, const std::string& p, const CausalLmSpecDims& dims,
                                bool designed) {
  using Builder = TensorSpecBuilder;
  const int64_t H = dims.hidden, qw = dims.q_width, kvw = dims.kv_width;
  b.random(p + "attn.q.weight", {H, qw}, Builder::kMatrix, 0.5f);
  b.random(p + "attn.k.weight", {H, kvw}, Builder::kMatrix, 0.5f);
  b.random(p + "attn.v.weight", {H, kvw}, Builder::kMatrix, 0.5f);
  // Zeroing the output projection silences the whole branch, so queries, keys and values can stay
  // random.
  matrix_zero_when_designed(b, p + "attn.o.weight", {qw, H}, designed);
}

void rms_norm_spec(TensorSpecBuilder& b, const std::string& name, int64_t hidden, bool designed) {
  // Unit weights leave only the RMS rescaling, which keeps a one-hot state one-hot.
  if (designed)
    b.constant(name, {hidden}, 1.0f);
  else
    b.positive(name, {hidden}, 0.5f, 1.5f);
}

void layer_norm_specs(TensorSpecBuilder& b, const std::string& p, int64_t hidden, bool designed) {
  rms_norm_spec(b, p + "norm_attn.weight", hidden, designed);
  rms_norm_spec(b, p + "norm_ffn.weight", hidden, designed);
}

void feed_forward_specs(TensorSpecBuilder& b, const std::string& p, int64_t hidden, int64_t ffn,
                        bool designed) {
  using Builder = TensorSpecBuilder;
  const int64_t H = hidden, I = ffn;
  b.random(p + "ffn.gate.weight", {H, I}, Builder::kMatrix, 0.5f);
  b.random(p + "ffn.up.weight", {H, I}, Builder::kMatrix, 0.5f);
  matrix_zero_when_designed(b, p + "ffn.down.weight", {I, H}, designed);
}

void feed_forward_value_specs(TensorSpecBuilder& b, const std::string& p, int64_t hidden, int64_t ffn,
                              const std::vector<float>& gate, const std::vector<float>& up,
                              const std::vector<float>& down) {
  using Builder = TensorSpecBuilder;
  const int64_t H = hidden, I = ffn;
  b.values(p + "ffn.gate.weight", {H, I}, gate, Builder::kMatrix);
  b.values(p + "ffn.up.weight", {H, I}, up, Builder::kMatrix);
  b.values(p + "ffn.down.weight", {I, H}, down, Builder::kMatrix);
}

void causal_lm_layer_specs(TensorSpecBuilder& b, const CausalLmSpecDims& dims, bool designed) {
  const int64_t H = dims.hidden;
  for (int l = 0; l < dims.layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    // These norms stay random even when designed: both branches are then zeroed at their output,
    // so the norm weights cannot affect the result.
    b.positive(p + "norm_attn.weight", {H}, 0.5f, 1.5f);
    b.positive(p + "norm_ffn.weight", {H}, 0.5f, 1.5f);
    attention_projection_specs(b, p, dims, designed);
    feed_forward_specs(b, p, H, dims.ffn, designed);
  }
  output_norm_spec(b, H, designed);
}

void tied_token_embedding_spec(TensorSpecBuilder& b, int64_t hidden, int64_t vocab, bool designed) {
  const int64_t H = hidden, V = vocab;
  if (!designed) {
    b.random("dec.token_embd.weight", {H, V}, TensorSpecBuilder::kMatrix);
    return;
  }
  std::vector<float> embed(static_cast<size_t>(H * V), 0.0f);
  // Tokens from H on reuse a slot at half weight, so a tied head can tell them apart: with H = 4,
  // token 5 has 0.5 at slot 1 and scores half of token 1.
  for (int64_t v = 0; v < V; ++v) embed[static_cast<size_t>(v * H + v % H)] = v < H ? 1.0f : 0.5f;
  b.values("dec.token_embd.weight", {H, V}, embed, TensorSpecBuilder::kMatrix);
}

void output_norm_spec(TensorSpecBuilder& b, int64_t hidden, bool designed) {
  rms_norm_spec(b, "dec.output_norm.weight", hidden, designed);
}

void qk_norm_layers_specs(TensorSpecBuilder& b, const std::string& prefix, const CausalLmSpecDims& dims,
                          int64_t head_dim, bool designed, const SlotMoves& moves) {
  // Only layer 0 gets the moves, since repeating them could advance a token several steps in one
  // pass. Later designed layers get zero feed-forward matrices and add nothing.
  for (int l = 0; l < dims.layers; ++l)
    qk_norm_layer_specs(b, prefix + std::to_string(l) + ".", dims, head_dim, designed,
                        l == 0 ? moves : SlotMoves{});
}

SlotMoves chain_moves(const std::vector<std::pair<int32_t, int32_t>>& chain, int64_t vocab, int64_t ffn,
                      int32_t eos) {
  // A token that is no source in the chain moves to eos; a later pair with the same source
  // replaces an earlier one.
  std::vector<int32_t> next(static_cast<size_t>(vocab), eos);
  for (const auto& [from, to] : chain) next[static_cast<size_t>(from)] = to;
  SlotMoves moves;
  // Each move takes the feed-forward unit numbered as its source, hence the bound by ffn. With
  // vocab 6, ffn 4, eos 5 and the chain 1 to 2, the moves are 0 to 5, 1 to 2, 2 to 5 and 3 to 5.
  for (int64_t v = 0; v < vocab && v < ffn; ++v)
    if (next[static_cast<size_t>(v)] != v) moves.emplace_back(v, next[static_cast<size_t>(v)]);
  return moves;
}

void qk_norm_layer_specs(TensorSpecBuilder& b, const std::string& p, const CausalLmSpecDims& dims,
                         int64_t head_dim, bool designed, const SlotMoves& moves) {
  using Builder = TensorSpecBuilder;
  const int64_t H = dims.hidden, Q = dims.q_width, K = dims.kv_width, I = dims.ffn;
  layer_norm_specs(b, p, H, designed);
  b.random(p + "attn.q.weight", {H, Q}, Builder::kMatrix);
  b.random(p + "attn.k.weight", {H, K}, Builder::kMatrix);
  b.random(p + "attn.v.weight", {H, K}, Builder::kMatrix);
  if (designed)
    b.constant(p + "attn.o.weight", {Q, H}, 0.0f, Builder::kMatrix);
  else
    b.random(p + "attn.o.weight", {Q, H}, Builder::kMatrix);
  b.positive(p + "attn.q_norm.weight", {head_dim}, 0.5f, 1.5f);
  b.positive(p + "attn.k_norm.weight", {head_dim}, 0.5f, 1.5f);
  if (!designed) {
    b.random(p + "ffn.gate.weight", {H, I}, Builder::kMatrix);
    b.random(p + "ffn.up.weight", {H, I}, Builder::kMatrix);
    b.random(p + "ffn.down.weight", {I, H}, Builder::kMatrix);
    return;
  }
  // The normed one-hot state is sqrt(H) at its slot s: unit s carries
  // silu(gain sqrt(H)) sqrt(H) ~ gain H, and down moves that from s to the target slot.
  const float gain = 10.0f;
  // Scales the unit's output back to one: with H = 16 the normed slot is 4, the gate gives
  // silu(40), about 40, up gives 4, and 160 * c = 1.
  const float c = 1.0f / (gain * static_cast<float>(H));
  std::vector<float> gate(static_cast<size_t>(H * I), 0.0f), up(gate.size(), 0.0f), down(gate.size(), 0.0f);
  // The indexes are unchecked: from must be below both H and I, and to below H.
  for (const auto& [from, to] : moves) {
    gate[static_cast<size_t>(from * H + from)] = gain;
    up[static_cast<size_t>(from * H + from)] = 1.0f;
    // Adding 1 at the target and taking 1 from the source turns a one-hot state at from into one
    // at to. Accumulating lets a move onto itself cancel to zero.
    down[static_cast<size_t>(to * I + from)] += c;
    down[static_cast<size_t>(from * I + from)] -= c;
  }
  feed_forward_value_specs(b, p, H, I, gate, up, down);
}

}  // namespace speech_test
