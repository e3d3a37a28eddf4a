/*
 * Binds one block by joining prefix, stem and suffix into each tensor's name and asking the lookup
 * for it with the types and shape allowed.
 */
#include "speech/core/prenorm_block.h"

namespace transcribe {

void bind_prenorm_block(TensorLookup& t, const std::string& prefix, int64_t d, int64_t f, bool key_bias,
                        PreNormBlockWeights& w, const PreNormBlockNames& names) {
  // Prefix "enc.blocks.3." and stem "attn.q" give "enc.blocks.3.attn.q.weight"; the prefix brings
  // its own trailing dot.
  auto weight = [&prefix](const char* stem) { return prefix + stem + ".weight"; };
  auto bias = [&prefix](const char* stem) { return prefix + stem + ".bias"; };
  w.norm_attn_w = t.get(weight(names.norm_attn), kF32Types, {d});
  w.norm_attn_b = t.get(bias(names.norm_attn), kF32Types, {d});
  w.q_w = t.get(weight(names.q), kMatrixTypes, {d, d});
  w.q_b = t.get(bias(names.q), kF32Types, {d});
  w.k_w = t.get(weight(names.k), kMatrixTypes, {d, d});
  // Without key_bias this field is not written, so it stays null only if `w` came in fresh.
  if (key_bias) w.k_b = t.get(bias(names.k), kF32Types, {d});
  w.v_w = t.get(weight(names.v), kMatrixTypes, {d, d});
  w.v_b = t.get(bias(names.v), kF32Types, {d});
  w.out_w = t.get(weight(names.out), kMatrixTypes, {d, d});
  w.out_b = t.get(bias(names.out), kF32Types, {d});
  w.norm_ffn_w = t.get(weight(names.norm_ffn), kF32Types, {d});
  w.norm_ffn_b = t.get(bias(names.norm_ffn), kF32Types, {d});
  // ggml puts the input width first: fc1 takes d values to f, so its bias has f values, and fc2
  // goes back to d.
  w.fc1_w = t.get(weight(names.fc1), kMatrixTypes, {d, f});
  w.fc1_b = t.get(bias(names.fc1), kF32Types, {f});
  w.fc2_w = t.get(weight(names.fc2), kMatrixTypes, {f, d});
  w.fc2_b = t.get(bias(names.fc2), kF32Types, {d});
}

}  // namespace transcribe
