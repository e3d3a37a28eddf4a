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

transcribe_status read_chunked_frontend(const FamilyKeys& k, ChunkedFrontendKeys& h) {
  TRANSCRIBE_TRY(read_frontend_geometry(k, h, h.frontend_type, h.window, h.normalize));
  TRANSCRIBE_TRY(read_frontend_shaping(k, h));
  TRANSCRIBE_TRY(k.opt_str("stt.frontend.mel_norm", "slaney", h.mel_norm));
  TRANSCRIBE_TRY(k.opt_bool("stt.frontend.center", true, h.center));
  TRANSCRIBE_TRY(k.opt_int32("stt.frontend.chunk_length", h.chunk_length));
  TRANSCRIBE_TRY(k.opt_int32("stt.frontend.n_samples", h.n_samples));
  return k.opt_int32("stt.frontend.nb_max_frames", h.nb_max_frames);
}

}  // namespace transcribe
