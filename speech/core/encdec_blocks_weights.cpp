#include "speech/core/encdec_blocks_weights.h"

#include <cstdio>
#include <string>

namespace transcribe::rotary_encdec {
namespace {

std::string layer_name(const char* format, int i) {
  char name[128];
  std::snprintf(name, sizeof name, format, i);
  return name;
}

}  // namespace

void bind_encoder_layers(TensorLookup& t, int n_layers, int64_t d, int64_t A, int64_t F,
                         std::vector<EncoderLayerWeights>& out) {
  out.assign(static_cast<size_t>(n_layers), {});
  for (int i = 0; i < n_layers && t.ok; ++i) {
    EncoderLayerWeights& l = out[static_cast<size_t>(i)];
    l.norm_attn = t.get(layer_name("enc.blocks.%d.norm_attn.weight", i), kF32Types, {d});
    l.q = t.get(layer_name("enc.blocks.%d.attn.q.weight", i), kMatrixTypes, {d, A});
    l.k = t.get(layer_name("enc.blocks.%d.attn.k.weight", i), kMatrixTypes, {d, A});
    l.v = t.get(layer_name("enc.blocks.%d.attn.v.weight", i), kMatrixTypes, {d, A});
    l.out = t.get(layer_name("enc.blocks.%d.attn.out.weight", i), kMatrixTypes, {A, d});
    l.norm_ffn = t.get(layer_name("enc.blocks.%d.norm_ffn.weight", i), kF32Types, {d});
    l.fc1_w = t.get(layer_name("enc.blocks.%d.ffn.fc1.weight", i), kMatrixTypes, {d, F});
    l.fc1_b = t.get(layer_name("enc.blocks.%d.ffn.fc1.bias", i), kF32Types, {F});
    l.fc2_w = t.get(layer_name("enc.blocks.%d.ffn.fc2.weight", i), kMatrixTypes, {F, d});
    l.fc2_b = t.get(layer_name("enc.blocks.%d.ffn.fc2.bias", i), kF32Types, {d});
  }
}

void bind_decoder_layers(TensorLookup& t, int n_layers, int64_t D, int64_t G,
                         std::vector<DecoderLayerWeights>& out) {
  out.assign(static_cast<size_t>(n_layers), {});
  for (int i = 0; i < n_layers && t.ok; ++i) {
    DecoderLayerWeights& l = out[static_cast<size_t>(i)];
    l.norm_self = t.get(layer_name("dec.blocks.%d.norm_self.weight", i), kF32Types, {D});
    l.self_q = t.get(layer_name("dec.blocks.%d.self_attn.q.weight", i), kMatrixTypes, {D, D});
    l.self_k = t.get(layer_name("dec.blocks.%d.self_attn.k.weight", i), kMatrixTypes, {D, D});
    l.self_v = t.get(layer_name("dec.blocks.%d.self_attn.v.weight", i), kMatrixTypes, {D, D});
    l.self_out = t.get(layer_name("dec.blocks.%d.self_attn.out.weight", i), kMatrixTypes, {D, D});
    l.norm_cross = t.get(layer_name("dec.blocks.%d.norm_cross.weight", i), kF32Types, {D});
    l.cross_q = t.get(layer_name("dec.blocks.%d.cross_attn.q.weight", i), kMatrixTypes, {D, D});
    l.cross_k = t.get(layer_name("dec.blocks.%d.cross_attn.k.weight", i), kMatrixTypes, {D, D});
    l.cross_v = t.get(layer_name("dec.blocks.%d.cross_attn.v.weight", i), kMatrixTypes, {D, D});
    l.cross_out = t.get(layer_name("dec.blocks.%d.cross_attn.out.weight", i), kMatrixTypes, {D, D});
    l.norm_ffn = t.get(layer_name("dec.blocks.%d.norm_ffn.weight", i), kF32Types, {D});
    l.fc1_w = t.get(layer_name("dec.blocks.%d.ffn.fc1.weight", i), kMatrixTypes, {D, 2 * G});
    l.fc1_b = t.get(layer_name("dec.blocks.%d.ffn.fc1.bias", i), kF32Types, {2 * G});
    l.fc2_w = t.get(layer_name("dec.blocks.%d.ffn.fc2.weight", i), kMatrixTypes, {G, D});
    l.fc2_b = t.get(layer_name("dec.blocks.%d.ffn.fc2.bias", i), kF32Types, {D});
  }
}

}  // namespace transcribe::rotary_encdec
