#include "src/audio_toolkit/audio/capture_ring.h"

#include <algorithm>

namespace parlen::audio {

CaptureRing::CaptureRing(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)), buffer_(capacity_) {}

size_t CaptureRing::free_slots() const {
  const size_t w = write_.pos.load(std::memory_order_relaxed);
  const size_t r = read_.pos.load(std::memory_order_acquire);
  return capacity_ - used(w, r);
}

size_t CaptureRing::available() const {
  const size_t w = write_.pos.load(std::memory_order_acquire);
  const size_t r = read_.pos.load(std::memory_order_relaxed);
  return used(w, r);
}

std::pair<std::span<const float>, std::span<const float>> CaptureRing::peek(size_t max) const {
  const size_t n = std::min(max, available());
  const size_t start = read_.pos.load(std::memory_order_relaxed) % capacity_;
  const size_t first = std::min(n, capacity_ - start);
  return {std::span<const float>(buffer_.data() + start, first),
          std::span<const float>(buffer_.data(), n - first)};
}

void CaptureRing::release(size_t count) {
  const size_t r = read_.pos.load(std::memory_order_relaxed);
  read_.pos.store(advance(r, count), std::memory_order_release);
}

}  // namespace parlen::audio
