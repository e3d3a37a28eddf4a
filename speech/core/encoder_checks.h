// The checks of an audio encoder's shape and of its projector that the families word alike.
#pragma once

#include <cstdint>
#include <string>

#include "speech/include/transcribe.h"

namespace transcribe {

// 0, or 4 after "<family>: encoder d_model (D) not divisible by n_heads (H)" when the heads
// do not split the width; the family has checked n_heads positive.
transcribe_status check_encoder_heads(const char* family, int32_t d_model, int32_t n_heads);

// 0, or 4 after "<family>: unsupported <what> "A" (only gelu)" unless the activation is gelu,
// the only one the encoder and projector graphs implement (`what`: "encoder activation",
// "projector hidden_act").
transcribe_status check_gelu_only(const char* family, const char* what, const std::string& activation);

}  // namespace transcribe
