#include "speech/core/family_keys.h"

namespace transcribe {

transcribe_status read_decoder_sizes(const FamilyKeys& k, const std::string& prefix,
                                     const DecoderSizeFields& f) {
  const std::string d = prefix + "decoder.";
  TRANSCRIBE_TRY(k.int32((d + "n_layers").c_str(), f.n_layers));
  TRANSCRIBE_TRY(k.int32((d + "hidden_size").c_str(), f.hidden_size));
  TRANSCRIBE_TRY(k.int32((d + "intermediate_size").c_str(), f.intermediate_size));
  TRANSCRIBE_TRY(k.int32((d + "n_heads").c_str(), f.n_heads));
  TRANSCRIBE_TRY(k.int32((d + "n_kv_heads").c_str(), f.n_kv_heads));
  return k.int32((d + "head_dim").c_str(), f.head_dim);
}

transcribe_status read_decoder_rotary(const FamilyKeys& k, const std::string& prefix, std::string& hidden_act,
                                      float& rms_norm_eps, float& rope_theta) {
  const std::string d = prefix + "decoder.";
  TRANSCRIBE_TRY(k.str((d + "hidden_act").c_str(), hidden_act));
  TRANSCRIBE_TRY(k.f32((d + "rms_norm_eps").c_str(), rms_norm_eps));
  return k.f32((d + "rope_theta").c_str(), rope_theta);
}

}  // namespace transcribe
