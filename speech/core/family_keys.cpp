/*
 * Ties GGUF key names to the fields of decoder and front-end records. The decoder readers prepend
 * the caller's section to each key, while the front-end reader uses fixed "stt.frontend." names.
 * Reading stops at the first key that fails and returns its status, so fields after it keep their
 * earlier values and a record is complete only on success.
 */
#include "speech/core/family_keys.h"

namespace transcribe {

transcribe_status read_decoder_sizes(const FamilyKeys& k, const std::string& section,
                                     const DecoderSizeFields& f) {
  // Names and field pointers pair up by position, so the two lists must change together. The
  // section is joined without a separator and has to end in a dot.
  return read_section_ints(
      k, section, {"n_layers", "hidden_size", "intermediate_size", "n_heads", "n_kv_heads", "head_dim"},
      {&f.n_layers, &f.hidden_size, &f.intermediate_size, &f.n_heads, &f.n_kv_heads, &f.head_dim});
}

transcribe_status read_decoder_rotary(const FamilyKeys& k, const std::string& section,
                                      std::string& hidden_act, float& rms_norm_eps, float& rope_theta) {
  TRANSCRIBE_TRY(k.str((section + "hidden_act").c_str(), hidden_act));
  TRANSCRIBE_TRY(k.f32((section + "rms_norm_eps").c_str(), rms_norm_eps));
  return k.f32((section + "rope_theta").c_str(), rope_theta);
}

transcribe_status read_decoder_vocab(const FamilyKeys& k, const std::string& section, bool tie_default,
                                     const DecoderVocabFields& f) {
  TRANSCRIBE_TRY(k.int32((section + "max_position_embeddings").c_str(), f.max_position_embeddings));
  // The only key of the three that may be absent; the caller's default then stands in.
  TRANSCRIBE_TRY(k.opt_bool((section + "tie_word_embeddings").c_str(), tie_default, f.tie_word_embeddings));
  return k.int32((section + "vocab_size").c_str(), f.vocab_size);
}

transcribe_status read_decoder_multipliers(const FamilyKeys& k, const std::string& section,
                                           float& embedding_multiplier, float& logits_scaling,
                                           float& attention_multiplier, float& residual_multiplier) {
  TRANSCRIBE_TRY(k.f32((section + "embedding_multiplier").c_str(), embedding_multiplier));
  TRANSCRIBE_TRY(k.f32((section + "logits_scaling").c_str(), logits_scaling));
  TRANSCRIBE_TRY(k.f32((section + "attention_multiplier").c_str(), attention_multiplier));
  return k.f32((section + "residual_multiplier").c_str(), residual_multiplier);
}

transcribe_status read_chunked_frontend(const FamilyKeys& k, ChunkedFrontendKeys& h) {
  // The strings go in separately because the shared template takes them as arguments of their own,
  // even though here they sit in the same record.
  TRANSCRIBE_TRY(read_frontend_geometry(k, h, h.frontend_type, h.window, h.normalize));
  TRANSCRIBE_TRY(read_frontend_shaping(k, h));
  TRANSCRIBE_TRY(k.opt_str("stt.frontend.mel_norm", "slaney", h.mel_norm));
  TRANSCRIBE_TRY(k.opt_bool("stt.frontend.center", true, h.center));
  // These last three share the record's convention that 0 means derived: 30 s at 16000 Hz stands
  // for 480000 samples, and a hop of 160 then for 3000 frames.
  TRANSCRIBE_TRY(k.opt_int32("stt.frontend.chunk_length", h.chunk_length));
  TRANSCRIBE_TRY(k.opt_int32("stt.frontend.n_samples", h.n_samples));
  return k.opt_int32("stt.frontend.nb_max_frames", h.nb_max_frames);
}

}  // namespace transcribe
