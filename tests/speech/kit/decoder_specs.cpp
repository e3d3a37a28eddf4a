/*
 * Adds the building blocks of a decoder's tensor table, each with a switch between seeded random
 * values and fixed ones. Attention blocks are made of four calls to the projection helper, and the
 * embedding ends with a call to the norm helper. A single flag or an empty vector picks the
 * variant.
 */
#include "tests/speech/kit/decoder_specs.h"

namespace speech_test {

void norm_specs(TensorSpecBuilder& b, const std::string& name, int64_t d, bool identity) {
  if (identity) {
    b.constant(name + ".weight", {d}, 1.0f);
    b.constant(name + ".bias", {d}, 0.0f);
  } else {
    b.positive(name + ".weight", {d}, 0.5f, 1.5f);
    b.random(name + ".bias", {d});
  }
}

void linear_specs(TensorSpecBuilder& b, const std::string& name, int64_t in, int64_t out, bool zero) {
  if (zero) {
    b.constant(name + ".weight", {in, out}, 0.0f);
    b.constant(name + ".bias", {out}, 0.0f);
  } else {
    b.random(name + ".weight", {in, out}, TensorSpecBuilder::kMatrix);
    b.random(name + ".bias", {out});
  }
}

void attention_specs(TensorSpecBuilder& b, const std::string& prefix, int64_t d, const std::string& out,
                     bool zero_out) {
  for (const char* n : {"q", "k", "v"}) linear_specs(b, prefix + n, d, d, false);
  // Zeroing this projection, bias included, is enough to silence the block whatever the random q,
  // k and v produce.
  linear_specs(b, prefix + out, d, d, zero_out);
}

void decoder_embedding_specs(TensorSpecBuilder& b, int64_t d, int64_t vocab, int64_t positions,
                             const std::vector<float>& designed) {
  // Token values, positions and norm switch together: with random positions or a random norm, a
  // designed row would not reach the first layer unchanged. Row t of `designed` starts at t * d.
  const bool fixed = !designed.empty();
  if (fixed) {
    b.values("dec.embed.token.weight", {d, vocab}, designed);
    b.constant("dec.embed.pos_enc", {d, positions}, 0.0f);
  } else {
    b.random("dec.embed.token.weight", {d, vocab}, TensorSpecBuilder::kMatrix);
    b.random("dec.embed.pos_enc", {d, positions});
  }
  norm_specs(b, "dec.embed.norm", d, fixed);
}

}  // namespace speech_test
