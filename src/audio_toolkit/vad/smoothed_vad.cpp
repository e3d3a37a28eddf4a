/*
 * Wraps another detector and smooths its decisions. A frame first enters a short queue, then the
 * inner detector judges it, and the onset and hangover counters decide whether it comes out as
 * speech or noise. Inside speech the result points at the caller's own samples; at the onset it
 * points at output_, which joins the queued frames.
 */
#include "src/audio_toolkit/vad/smoothed_vad.h"

#include <stdexcept>

namespace parlen::vad {

size_t ms_to_frames(size_t ms, size_t frame_size) {
  const size_t numerator = ms * kVadSampleRate;
  const size_t denominator = frame_size * 1000;
  // Adding denominator - 1 rounds the division up: 100 ms in 480-sample frames is 1,600,000 /
  // 480,000 = 3.33, so 4 frames. A zero frame_size would divide by zero, hence the constructor's
  // check before its calls.
  return (numerator + denominator - 1) / denominator;
}

const char* vad_backend_display(VadBackend backend) {
  return backend == VadBackend::Silero ? "Silero" : "Builtin";
}

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, size_t prefill_ms, size_t hangover_ms,
                         size_t onset_ms)
    : inner_(std::move(inner)) {
  const size_t frame = inner_->frame_size();
  if (frame == 0) throw std::logic_error("VAD frame size must be non-zero");
  prefill_frames_ = ms_to_frames(prefill_ms, frame);
  hangover_frames_ = ms_to_frames(hangover_ms, frame);
  onset_frames_ = ms_to_frames(onset_ms, frame);
}

Result<VadFrame> SmoothedVad::push_frame(std::span<const float> samples) {
  // Reuse the storage of the frame that falls out of the queue.
  BufferedFrame entry;
  if (frames_.size() >= prefill_frames_ + 1) {
    entry = std::move(frames_.front());
    frames_.pop_front();
  }
  entry.samples.assign(samples.begin(), samples.end());
  entry.emitted = false;
  entry.voiced = false;
  frames_.push_back(std::move(entry));
  while (frames_.size() > prefill_frames_ + 1) frames_.pop_front();

  auto voiced = inner_->is_voice(samples);
  if (!voiced.ok()) return std::move(voiced).take_error();
  frames_.back().voiced = *voiced;

  if (in_speech_) {
    if (*voiced) {
      hangover_counter_ = hangover_frames_;
    } else if (hangover_counter_ == 0) {
      // With a hangover of 2, two unvoiced frames still pass as speech (2 to 1, 1 to 0) and the
      // third ends it.
      in_speech_ = false;
      return VadFrame::Noise();
    } else {
      --hangover_counter_;
    }
    frames_.back().emitted = true;
    return VadFrame::Speech(samples);
  }
  if (!*voiced) {
    onset_counter_ = 0;
    return VadFrame::Noise();
  }
  ++onset_counter_;
  if (onset_counter_ < onset_frames_) return VadFrame::Noise();
  in_speech_ = true;
  hangover_counter_ = hangover_frames_;
  onset_counter_ = 0;
  output_.clear();
  // The queue already holds the current frame as its last entry, so the joined output ends with
  // it.
  for (auto& f : frames_) {
    output_.insert(output_.end(), f.samples.begin(), f.samples.end());
    f.emitted = true;
  }
  return VadFrame::Speech(output_);
}

std::optional<VadSnapshot> SmoothedVad::snapshot() const {
  VadSnapshot s;
  // Walks back from the newest frame and stops at the first emitted one.
  for (auto it = frames_.rbegin(); it != frames_.rend() && !it->emitted; ++it) {
    ++s.withheld_frames;
    if (it->voiced) ++s.withheld_voiced;
  }
  s.onset_counter = onset_counter_;
  s.hangover_counter = hangover_counter_;
  s.in_speech = in_speech_;
  return s;
}

void SmoothedVad::reset() {
  inner_->reset();
  frames_.clear();
  output_.clear();
  hangover_counter_ = 0;
  onset_counter_ = 0;
  in_speech_ = false;
}

}  // namespace parlen::vad
