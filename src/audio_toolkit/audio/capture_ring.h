#pragma once
// The lock-free single-producer, single-consumer ring between the device's real-time
// callback (the only writer) and the microphone worker (the only reader).
//
// Both positions run modulo twice the capacity, which tells a full ring from an empty
// one without a spare slot. Each sits in its own 128-byte block so the two threads never
// write to the same cache line. The writer publishes with a release store of its position
// and the reader hands slots back the same way; neither side ever waits.

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace parlen::audio {

class CaptureRing {
 public:
  explicit CaptureRing(size_t capacity);
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  size_t capacity() const { return capacity_; }

  // Writer side (real-time thread). Free slots as seen now: one acquire load of the reader.
  size_t free_slots() const;
  // Writes `count` (at most free_slots()) samples produced by `produce(i)` and publishes them
  // in one step. Allocates nothing.
  template <class Produce>
  void push_with(size_t count, Produce&& produce) {
    size_t w = write_.pos.load(std::memory_order_relaxed);
    size_t index = w % capacity_;
    for (size_t i = 0; i < count; ++i) {
      buffer_[index] = produce(i);
      if (++index == capacity_) index = 0;
    }
    write_.pos.store(advance(w, count), std::memory_order_release);
  }

  // Reader side (worker thread).
  size_t available() const;
  // Up to `max` readable samples in at most two contiguous pieces (the second is empty unless
  // the read wraps). The samples stay in the ring until release().
  std::pair<std::span<const float>, std::span<const float>> peek(size_t max) const;
  void release(size_t count);

 private:
  size_t advance(size_t pos, size_t count) const { return (pos + count) % (2 * capacity_); }
  size_t used(size_t w, size_t r) const { return (w + 2 * capacity_ - r) % (2 * capacity_); }

  struct alignas(128) Position {
    std::atomic<size_t> pos{0};
  };
  Position write_;
  Position read_;
  size_t capacity_;
  std::vector<float> buffer_;
};

}  // namespace parlen::audio
