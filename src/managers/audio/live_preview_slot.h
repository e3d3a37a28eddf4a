#pragma once
// The live-preview stream slot, shared between the transcription manager (which owns it
// and plugs a chunk sender in while a live preview runs) and the audio recording manager
// (which hands it to every recorder it builds, so kept audio reaches the preview).
//
// Threads: `active` is read without a lock by the microphone worker; `mutex` guards
// `sender`, which the transcription side sets and clears.

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace parlen {

struct StreamSenderSlot {
  std::atomic<bool> active{false};
  std::mutex mutex;
  // Receives a copy of each chunk of kept 16 kHz samples; empty while no preview listens.
  std::function<void(std::vector<float>)> sender;

  // What the recorder calls for every kept chunk: nothing unless a preview is active.
  void push(std::span<const float> samples) {
    if (!active.load()) return;
    std::lock_guard lock(mutex);
    if (sender) sender(std::vector<float>(samples.begin(), samples.end()));
  }
};

}  // namespace parlen
