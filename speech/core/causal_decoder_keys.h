// The causal decoder's shape as the audio-language families store it under
// "<prefix>decoder.", one field per key, and the checks every later size, cache and graph
// relies on.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/family_keys.h"

namespace transcribe {

// A UINT32 key beyond the int range is refused as it is read, by its bound. The activation
// stays empty where the family stores none (canary_qwen).
struct CausalDecoderShape {
  int32_t dec_n_layers = 0;
  int32_t hidden_size = 0;
  int32_t intermediate_size = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  std::string hidden_act;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
};

// The six sizes, then hidden_act, rms_norm_eps and rope_theta, in the order the files store
// them.
transcribe_status read_decoder_shape(const FamilyKeys& k, const std::string& prefix, CausalDecoderShape& h);

// The six sizes alone, for the families that store the other keys apart from them.
transcribe_status read_decoder_shape_sizes(const FamilyKeys& k, const std::string& prefix,
                                           CausalDecoderShape& h);

// "<family>: decoder hparams must be positive" unless every size is, then "<family>: n_heads
// (H) not divisible by n_kv_heads (K)"; 0 or 4 after the message.
transcribe_status check_decoder_sizes(const char* family, const CausalDecoderShape& h);

// The sizes as above, then "<family>: unsupported decoder hidden_act "A" (only silu/swish)"
// unless the activation is one of those.
transcribe_status check_decoder_shape(const char* family, const CausalDecoderShape& h);

}  // namespace transcribe
