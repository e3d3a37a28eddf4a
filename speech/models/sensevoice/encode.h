// One pass of the SenseVoice encoder on the session's scheduler, shared by the single and
// batched runs.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/sensevoice/session.h"

namespace transcribe::sensevoice {

struct EncodeRequest {
  const float* features = nullptr;  // B x T x d_input, zero-padded
  int32_t frames = 0;               // T (the longest utterance)
  int32_t batch = 1;
  std::vector<int> lengths;  // per utterance T_i + 4, used with masks
  bool with_masks = false;
  int32_t language_id = 0;
  int32_t textnorm_id = 0;
  const char* caller = "sensevoice run";  // prefix of the compute failure message
};

// The model checks both runs share: a session on a loaded model with its front-end.
bool sensevoice_ready(const transcribe_session* session);

// Fills session.log_probs with B x (T + 4) x V values; the encode time is measured.
transcribe_status sensevoice_encode(SenseVoiceSession& session, const SenseVoiceModel& model,
                                    const EncodeRequest& request);

}  // namespace transcribe::sensevoice
