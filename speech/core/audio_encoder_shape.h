// The shape of the whisper-style audio encoder (two convolutions, then transformer layers
// over a learned position table) as the families that run one store it under
// "stt.<family>.encoder.", one field per key.
#pragma once

#include <cstdint>
#include <string>

namespace transcribe {

struct AudioEncoderShape {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t max_source_positions = 0;  // encoder frames per chunk
  std::string enc_activation;
};

}  // namespace transcribe
