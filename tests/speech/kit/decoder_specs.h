// Pieces of the tensor tables of the encoder-decoder fixtures' transformer decoders: norms,
// biased projections, attention blocks and the token embedding, each either seeded random or
// fixed so that a designed decoder passes its input through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {

// "<name>.weight" and "<name>.bias" of a layer norm over `d`: the identity (1 and 0) when
// `identity`, else seeded weights in [0.5, 1.5] and a random bias.
void norm_specs(TensorSpecBuilder& b, const std::string& name, int64_t d, bool identity);

// "<name>.weight" {in, out} and "<name>.bias" {out} of a projection: all zero when `zero`,
// else a random matrix and bias.
void linear_specs(TensorSpecBuilder& b, const std::string& name, int64_t in, int64_t out, bool zero);

// The attention block under `prefix` (such as "dec.layer.0.self_attn."): random q, k and v
// projections over `d`, then the output projection `out`, zero when `zero_out` so that the
// block adds nothing to the residual stream.
void attention_specs(TensorSpecBuilder& b, const std::string& prefix, int64_t d, const std::string& out,
                     bool zero_out);

// "dec.embed.token.weight" {d, vocab}, "dec.embed.pos_enc" {d, positions} and
// "dec.embed.norm.*": with `designed` empty all random; otherwise `designed` as the token
// embedding, zero positions and an identity norm.
void decoder_embedding_specs(TensorSpecBuilder& b, int64_t d, int64_t vocab, int64_t positions,
                             const std::vector<float>& designed);

}  // namespace speech_test
