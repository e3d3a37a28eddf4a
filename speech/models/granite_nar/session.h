// The granite NAR session: the host buffers of the last run and its frame and token
// counts. The scheduler is made by the first run and kept; the encoder's graph context
// lives until the next run. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/model.h"

namespace transcribe::granite_nar {

struct GraniteNarSession final : transcribe_session {
  std::vector<float> features;        // N rows of 2 x mel bins
  std::vector<float> encoder_layers;  // E * N_l per frame; the projector's input
  std::vector<float> ctc_logits;      // O per frame
  std::vector<float> bpe_logits;      // B per frame
  std::vector<float> audio_embd;      // T per kept audio token
  int32_t n_frames = 0;
  int32_t n_audio = 0;
  bool encoder_use_flash = false;
  bool decoder_use_flash = false;
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

}  // namespace transcribe::granite_nar
