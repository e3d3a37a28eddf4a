#pragma once
// The per-buffer work of the input stream, run on the device's real-time thread: convert
// the interleaved buffer to mono float (one selected channel, or the average of all) and
// push it into the capture ring. It never allocates, never locks and never waits; a full
// ring loses the surplus and counts it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/audio/audio_host.h"
#include "src/audio_toolkit/audio/capture_ring.h"

namespace parlen::audio {

// Shared between the worker (creator, owner) and the data callback.
//  - dropped_samples: added by the callback (relaxed), taken by the worker with an exchange.
//  - pause_requested: written by the worker; while set the callback stops pushing.
//  - pause_acknowledged: set by the callback (release) after its last push once it has seen
//    pause_requested; cleared by the worker before it raises pause_requested.
struct CaptureControl {
  std::atomic<uint64_t> dropped_samples{0};
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> pause_acknowledged{false};
};

// Conversion of one sample of a capturable format to float.
inline float sample_to_float(int8_t x) {
  return static_cast<float>(x) / 128.0f;
}
inline float sample_to_float(int16_t x) {
  return static_cast<float>(x) / 32768.0f;
}
inline float sample_to_float(int32_t x) {
  return static_cast<float>(static_cast<double>(x) / 2147483648.0);
}
inline float sample_to_float(uint8_t x) {
  return (static_cast<float>(x) - 128.0f) / 128.0f;
}
inline float sample_to_float(float x) {
  return x;
}

// Everything the data callback holds. `selected_channel` is applied only when it is below
// `channels`; otherwise the frame's channels are averaged.
struct CaptureTarget {
  std::shared_ptr<CaptureRing> ring;
  std::shared_ptr<CaptureControl> control;
  uint16_t channels = 1;
  std::optional<size_t> selected_channel;
};

// One buffer of `len` interleaved samples of type T.
template <class T>
void capture_buffer(const CaptureTarget& target, const T* samples, size_t len) {
  CaptureControl& control = *target.control;
  if (control.pause_requested.load(std::memory_order_acquire) &&
      control.pause_acknowledged.load(std::memory_order_acquire))
    return;
  const size_t n = target.channels == 0 ? 1 : target.channels;
  const size_t frames = len / n;
  const size_t k = std::min(frames, target.ring->free_slots());
  if (k > 0) {
    if (n == 1) {
      target.ring->push_with(k, [&](size_t i) { return sample_to_float(samples[i]); });
    } else if (target.selected_channel && *target.selected_channel < n) {
      const size_t c = *target.selected_channel;
      target.ring->push_with(k, [&](size_t i) { return sample_to_float(samples[i * n + c]); });
    } else {
      target.ring->push_with(k, [&](size_t i) {
        float sum = 0.0f;
        for (size_t ch = 0; ch < n; ++ch) sum += sample_to_float(samples[i * n + ch]);
        return sum / static_cast<float>(n);
      });
    }
  }
  if (k < frames) control.dropped_samples.fetch_add(frames - k, std::memory_order_relaxed);
  if (control.pause_requested.load(std::memory_order_acquire))
    control.pause_acknowledged.store(true, std::memory_order_release);
}

// The data callback for a capturable format (I8, I16, I32, U8, F32), or none for any other.
std::optional<platform::audio::InputDataCallback> make_capture_callback(platform::audio::SampleFormat format,
                                                                        CaptureTarget target);

}  // namespace parlen::audio
