// The extent of a batch of spliced prompts: the widest prompt and audio among the
// utterances that go on to the batched decode, and how many do; and the prompts as the
// batched prefill reads them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "speech/core/causal_lm_graphs.h"

namespace transcribe {

struct BatchExtent {
  int32_t T_max = 0;  // prompt tokens
  int32_t A_max = 0;  // audio rows
  int32_t n_active = 0;
};

// Over utterances with `active`, `prompt` and `T_audio`.
template <class Utterance>
BatchExtent active_extent(const std::vector<Utterance>& utterances) {
  BatchExtent e;
  for (const Utterance& x : utterances) {
    if (!x.active) continue;
    ++e.n_active;
    e.T_max = std::max(e.T_max, static_cast<int32_t>(x.prompt.size()));
    e.A_max = std::max(e.A_max, x.T_audio);
  }
  return e;
}

// Over utterances with `active`, `prompt`, `audio` and `T_audio`, whose audio rows stand
// from `audio_at` on in every prompt.
template <class Utterance>
std::vector<causal_lm::BatchedPrompt> batched_prompts(const std::vector<Utterance>& utterances,
                                                      int32_t audio_at) {
  std::vector<causal_lm::BatchedPrompt> prompts(utterances.size());
  for (size_t k = 0; k < utterances.size(); ++k) {
    const Utterance& x = utterances[k];
    prompts[k] = {x.prompt.data(), x.audio.data(), static_cast<int32_t>(x.prompt.size()),
                  audio_at,        x.T_audio,      x.active};
  }
  return prompts;
}

}  // namespace transcribe
