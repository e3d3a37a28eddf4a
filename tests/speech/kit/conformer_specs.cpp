/*
 * Builds the tensor table of a FastConformer encoder and the metadata keys that describe it. The
 * table comes from a shared subsampling helper followed by one block of specs per layer, while the
 * keys go straight into the GGUF fixture. Both read the same dims struct, so a fixture has to pass
 * equal dims to the two functions for shapes and metadata to agree.
 */
#include "tests/speech/kit/conformer_specs.h"

#include <string>

#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/subsampling_specs.h"

namespace speech_test {

void conformer_encoder_specs(TensorSpecBuilder& b, const ConformerSpecDims& dims) {
  const int64_t d = dims.d, f = dims.ff, k = dims.kernel;
  // The 16 is a literal, so this front fits only 128 mel bands; 80 bands, for instance, would
  // halve to 40, 20 and then 10.
  subsampling_front_specs(b, dims.channels, 16, d, dims.front_kind);  // 128 bands after three stride-2 stages
  for (int l = 0; l < dims.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      b.positive(p + n + ".weight", {d}, 0.5f, 1.5f);
      b.random(p + n + ".bias", {d});
    }
    for (const char* n : {"ff1", "ff2"}) {
      // Shapes list the innermost dimension first: {d, f} is f rows of d inputs, which is why the
      // bias has f values.
      b.random(p + n + ".linear1.weight", {d, f}, TensorSpecBuilder::kMatrix);
      b.random(p + n + ".linear1.bias", {f});
      b.random(p + n + ".linear2.weight", {f, d}, TensorSpecBuilder::kMatrix);
      b.random(p + n + ".linear2.bias", {d});
    }
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      b.random(p + "attn." + n + ".weight", {d, d}, TensorSpecBuilder::kMatrix);
      b.random(p + "attn." + n + ".bias", {d});
    }
    b.random(p + "attn.linear_pos.weight", {d, d}, TensorSpecBuilder::kMatrix);
    // One row per head, so `heads` has to divide `d`: d = 8 with 2 heads gives {4, 2}.
    b.random(p + "attn.pos_bias_u", {d / dims.heads, dims.heads});
    b.random(p + "attn.pos_bias_v", {d / dims.heads, dims.heads});
    // Twice `d` channels come out because the gated linear unit that follows halves them again,
    // leaving the `d` that pointwise2 takes in.
    b.random(p + "conv.pointwise1.weight", {1, d, 2 * d}, TensorSpecBuilder::kConv);
    b.random(p + "conv.pointwise1.bias", {2 * d});
    b.random(p + "conv.depthwise.weight", {k, 1, d}, TensorSpecBuilder::kConv);
    b.random(p + "conv.depthwise.bias", {d});
    b.random(p + "conv.pointwise2.weight", {1, d, d}, TensorSpecBuilder::kConv);
    b.random(p + "conv.pointwise2.bias", {d});
    b.positive(p + "conv.bn.weight", {d}, 0.5f, 1.5f);
    b.random(p + "conv.bn.bias", {d});
    b.random(p + "conv.bn.running_mean", {d});
    // Kept positive because batch normalisation takes the square root of the variance; a random
    // sign could turn the output into NaN.
    b.positive(p + "conv.bn.running_var", {d}, 0.5f, 1.5f);
  }
}

void write_conformer_encoder_keys(GgufFixture& g, const std::string& prefix, const ConformerSpecDims& dims,
                                  uint32_t pos_emb_max_len) {
  g.set_u32(prefix + "n_layers", static_cast<uint32_t>(dims.layers));
  g.set_u32(prefix + "d_model", static_cast<uint32_t>(dims.d));
  g.set_u32(prefix + "n_heads", static_cast<uint32_t>(dims.heads));
  g.set_u32(prefix + "d_ff", static_cast<uint32_t>(dims.ff));
  g.set_u32(prefix + "conv_kernel", static_cast<uint32_t>(dims.kernel));
  g.set_u32(prefix + "subsampling_factor", 8);
  g.set_u32(prefix + "subsampling_channels", static_cast<uint32_t>(dims.channels));
  g.set_u32(prefix + "pos_emb_max_len", pos_emb_max_len);
}

void write_mel_frontend_keys(GgufFixture& g, int num_mels, const std::string& normalize) {
  // Window and hop are in samples: at 16 kHz, 400 are 25 ms and 160 are 10 ms.
  set_mel_frontend_keys(g, {num_mels, normalize.c_str(), 512, 400, 160, "hann", 0.97f});
}

}  // namespace speech_test
