#include "speech/core/encdec_decoder_weights.h"

#include <cstdio>
#include <string>

namespace transcribe::encdec {

void bind_decoder_layer(TensorLookup& t, const DecoderLayerNames& names, int64_t D, int64_t F, int index,
                        DecoderLayerWeights& l) {
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, names.layer, index);
  auto name = [&prefix](const char* part, const char* suffix) { return std::string(prefix) + part + suffix; };
  const std::string self_out = std::string("self_attn.") + names.attn_out;
  const std::string cross_out = std::string("cross_attn.") + names.attn_out;
  l.norm_self_w = t.get(name(names.norm_self, ".weight"), kF32Types, {D});
  l.norm_self_b = t.get(name(names.norm_self, ".bias"), kF32Types, {D});
  l.self_q_w = t.get(name("self_attn.q", ".weight"), kMatrixTypes, {D, D});
  l.self_q_b = t.get(name("self_attn.q", ".bias"), kF32Types, {D});
  l.self_k_w = t.get(name("self_attn.k", ".weight"), kMatrixTypes, {D, D});
  l.self_k_b = t.get(name("self_attn.k", ".bias"), kF32Types, {D});
  l.self_v_w = t.get(name("self_attn.v", ".weight"), kMatrixTypes, {D, D});
  l.self_v_b = t.get(name("self_attn.v", ".bias"), kF32Types, {D});
  l.self_o_w = t.get(name(self_out.c_str(), ".weight"), kMatrixTypes, {D, D});
  l.self_o_b = t.get(name(self_out.c_str(), ".bias"), kF32Types, {D});
  l.norm_cross_w = t.get(name(names.norm_cross, ".weight"), kF32Types, {D});
  l.norm_cross_b = t.get(name(names.norm_cross, ".bias"), kF32Types, {D});
  l.cross_q_w = t.get(name("cross_attn.q", ".weight"), kMatrixTypes, {D, D});
  l.cross_q_b = t.get(name("cross_attn.q", ".bias"), kF32Types, {D});
  l.cross_k_w = t.get(name("cross_attn.k", ".weight"), kMatrixTypes, {D, D});
  l.cross_k_b = t.get(name("cross_attn.k", ".bias"), kF32Types, {D});
  l.cross_v_w = t.get(name("cross_attn.v", ".weight"), kMatrixTypes, {D, D});
  l.cross_v_b = t.get(name("cross_attn.v", ".bias"), kF32Types, {D});
  l.cross_o_w = t.get(name(cross_out.c_str(), ".weight"), kMatrixTypes, {D, D});
  l.cross_o_b = t.get(name(cross_out.c_str(), ".bias"), kF32Types, {D});
  l.norm_ff_w = t.get(name(names.norm_ff, ".weight"), kF32Types, {D});
  l.norm_ff_b = t.get(name(names.norm_ff, ".bias"), kF32Types, {D});
  l.ff_in_w = t.get(name(names.ff_in, ".weight"), kMatrixTypes, {D, F});
  l.ff_in_b = t.get(name(names.ff_in, ".bias"), kF32Types, {F});
  l.ff_out_w = t.get(name(names.ff_out, ".weight"), kMatrixTypes, {F, D});
  l.ff_out_b = t.get(name(names.ff_out, ".bias"), kF32Types, {D});
}

}  // namespace transcribe::encdec
