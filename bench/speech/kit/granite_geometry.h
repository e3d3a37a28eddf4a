// The parts of a real Granite speech model that both Granite families' benchmarks load: the
// conformer encoder (16 layers of 1024, 8 heads, feed-forward x4, depthwise kernel 15 with
// expansion 2, 80 mel bands, 5-frame downsampling) and the decoder's four scale factors, set
// in the fields both fixtures name alike.
#pragma once

#include <tuple>

namespace speech_bench {

template <class Tiny>
void set_granite_encoder_geometry(Tiny& m) {
  std::tie(m.mels, m.enc_hidden, m.enc_heads, m.enc_layers, m.ff_mult, m.conv_kernel, m.conv_expansion,
           m.downsample) = std::make_tuple(80, 1024, 8, 16, 4, 15, 2, 5);
}

// The scales of a Granite decoder: of the token embeddings, of the attention scores, of each
// residual branch, and the divisor of the logits.
struct GraniteScales {
  float embedding = 1.0f, attention = 1.0f, residual = 1.0f, logits = 1.0f;
};

template <class Tiny>
void set_granite_scales(Tiny& m, const GraniteScales& s) {
  std::tie(m.embedding_multiplier, m.attention_multiplier, m.residual_multiplier, m.logits_scaling) =
      std::tie(s.embedding, s.attention, s.residual, s.logits);
}

}  // namespace speech_bench
