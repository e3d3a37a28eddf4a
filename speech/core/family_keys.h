// A family's hyperparameter keys read through one object that carries the file and the
// family's name, so that every family words a missing or mistyped key the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"

namespace transcribe {

class FamilyKeys {
 public:
  FamilyKeys(const gguf_context* g, const char* family) : g_(g), family_(family) {}

  // Required UINT32 into an int field; beyond the int range reads -1 (gguf_load.h).
  transcribe_status int32(const char* key, int32_t& field) const {
    return gguf_kv_require_int_clamped(g_, key, family_, field);
  }
  transcribe_status f32(const char* key, float& field) const {
    return gguf_kv_require_f32(g_, key, family_, &field);
  }
  transcribe_status str(const char* key, std::string& field) const {
    return gguf_kv_require_str(g_, key, family_, &field);
  }
  transcribe_status opt_bool(const char* key, bool fallback, bool& field) const {
    return gguf_kv_opt_bool(g_, key, family_, fallback, &field);
  }
  transcribe_status opt_str(const char* key, const char* fallback, std::string& field) const {
    return gguf_kv_opt_str(g_, key, family_, fallback, &field);
  }
  // Optional UINT32 into an int field, the key named in quotes when refused.
  transcribe_status opt_int32(const char* key, int32_t& field) const {
    return gguf_kv_opt_int_clamped(g_, key, family_, field, {.quoted_key = true});
  }

 private:
  const gguf_context* g_;
  const char* family_;
};

// Required UINT32 keys `section + names[i]` into `fields[i]`, in the order given; the first
// failing key's status.
template <size_t N>
transcribe_status read_section_ints(const FamilyKeys& k, const std::string& section,
                                    const char* const (&names)[N], int32_t* const (&fields)[N]) {
  for (size_t i = 0; i < N; ++i) TRANSCRIBE_TRY(k.int32((section + names[i]).c_str(), *fields[i]));
  return TRANSCRIBE_OK;
}

// The causal decoder's sizes under `section` ("stt.<family>.decoder."), in the order the
// files store them.
struct DecoderSizeFields {
  int32_t& n_layers;
  int32_t& hidden_size;
  int32_t& intermediate_size;
  int32_t& n_heads;
  int32_t& n_kv_heads;
  int32_t& head_dim;
};
transcribe_status read_decoder_sizes(const FamilyKeys& k, const std::string& section,
                                     const DecoderSizeFields& f);

// The decoder's activation ("hidden_act"), RMS-norm epsilon and rotary base under `section`.
transcribe_status read_decoder_rotary(const FamilyKeys& k, const std::string& section,
                                      std::string& hidden_act, float& rms_norm_eps, float& rope_theta);

// The decoder's context length, whether its output head is the token embedding (optional,
// `tie_default` when absent) and its vocabulary, under `section`, in that order.
struct DecoderVocabFields {
  int32_t& max_position_embeddings;
  bool& tie_word_embeddings;
  int32_t& vocab_size;
};
transcribe_status read_decoder_vocab(const FamilyKeys& k, const std::string& section, bool tie_default,
                                     const DecoderVocabFields& f);

// The scales of a granite-style decoder under `section`: embedding_multiplier,
// logits_scaling, attention_multiplier and residual_multiplier.
transcribe_status read_decoder_multipliers(const FamilyKeys& k, const std::string& section,
                                           float& embedding_multiplier, float& logits_scaling,
                                           float& attention_multiplier, float& residual_multiplier);

// The mel front end's leading keys under "stt.frontend.", one field per key, that every
// mel family keeps; its hyperparameters derive from this record or from FrontendKeys.
struct FrontendGeometry {
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
};

// With the keys that shape the signal before the filterbank.
struct FrontendKeys : FrontendGeometry {
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode = "reflect";
};

// With the keys of the front ends that cut the audio into fixed chunks: the filterbank's
// norm, whether frames are centred, and the chunk's length in seconds, samples and frames.
struct ChunkedFrontendKeys : FrontendKeys {
  std::string mel_norm = "slaney";
  bool center = true;
  int32_t chunk_length = 0;   // seconds; 0 means 30
  int32_t n_samples = 0;      // samples per chunk; 0 means chunk_length * sample_rate
  int32_t nb_max_frames = 0;  // mel frames per chunk; 0 means n_samples / hop_length
};

// Every key of the record in the order the files store them: the geometry and shaping
// keys, then mel_norm and center (optional, "slaney" and true), chunk_length, n_samples and
// nb_max_frames (optional).
transcribe_status read_chunked_frontend(const FamilyKeys& k, ChunkedFrontendKeys& h);

// The mel front end's leading keys under "stt.frontend.", in the order the families store
// them: type, num_mels, sample_rate, n_fft, win_length, hop_length, window, normalize.
template <class HParams>
transcribe_status read_frontend_geometry(const FamilyKeys& k, HParams& h, std::string& type,
                                         std::string& window, std::string& normalize) {
  TRANSCRIBE_TRY(k.str("stt.frontend.type", type));
  TRANSCRIBE_TRY(k.int32("stt.frontend.num_mels", h.num_mels));
  TRANSCRIBE_TRY(k.int32("stt.frontend.sample_rate", h.sample_rate));
  TRANSCRIBE_TRY(k.int32("stt.frontend.n_fft", h.n_fft));
  TRANSCRIBE_TRY(k.int32("stt.frontend.win_length", h.win_length));
  TRANSCRIBE_TRY(k.int32("stt.frontend.hop_length", h.hop_length));
  TRANSCRIBE_TRY(k.str("stt.frontend.window", window));
  return k.str("stt.frontend.normalize", normalize);
}

// The keys that shape the signal before the filterbank: dither, pre_emphasis, f_min and
// f_max, then pad_mode, which is optional and reflects by default.
template <class HParams>
transcribe_status read_frontend_shaping(const FamilyKeys& k, HParams& h) {
  TRANSCRIBE_TRY(k.f32("stt.frontend.dither", h.dither));
  TRANSCRIBE_TRY(k.f32("stt.frontend.pre_emphasis", h.pre_emphasis));
  TRANSCRIBE_TRY(k.f32("stt.frontend.f_min", h.f_min));
  TRANSCRIBE_TRY(k.f32("stt.frontend.f_max", h.f_max));
  return k.opt_str("stt.frontend.pad_mode", "reflect", h.pad_mode);
}

}  // namespace transcribe
