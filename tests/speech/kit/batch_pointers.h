#pragma once
// Utterances as the families' batched entry points take them: a sample pointer and a sample
// count each, in the order of the utterances.

#include <cstdint>
#include <utility>
#include <vector>

namespace speech_test {

// Points into `audio`, which must outlive it.
struct BatchPointers {
  explicit BatchPointers(const std::vector<std::vector<float>>& audio) {
    for (const auto& a : audio) {
      pointers.push_back(a.data());
      counts.push_back(static_cast<int32_t>(a.size()));
    }
  }
  int32_t n() const { return static_cast<int32_t>(counts.size()); }

  std::vector<const float*> pointers;
  std::vector<int32_t> counts;
};

// The utterances together with the pointers into them. Moving keeps the pointers valid (the
// samples stay where they are); a copy would not, so there is none.
struct AudioBatch : BatchPointers {
  explicit AudioBatch(std::vector<std::vector<float>> utterances)
      : BatchPointers(utterances), audio(std::move(utterances)) {}
  AudioBatch(AudioBatch&&) = default;
  AudioBatch(const AudioBatch&) = delete;
  AudioBatch& operator=(const AudioBatch&) = delete;

  std::vector<std::vector<float>> audio;
};

}  // namespace speech_test
