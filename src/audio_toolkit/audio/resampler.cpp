/*
 * Cuts runs of samples of varying length into frames of one fixed length and hands them to a sink.
 * When the rates differ, push gathers chunks in input_, converts them and passes the output to
 * emit; with equal rates the samples go straight to emit. finish belongs after the last push, and
 * reset before the next recording, because partial buffers, counts and converter state carry over
 * between calls.
 */
#include "src/audio_toolkit/audio/resampler.h"

#include <cmath>

namespace parlen::audio {

Result<size_t> frame_length_for(double frame_duration_seconds) {
  const double f = std::round(frame_duration_seconds * kTargetRate);
  // Written as a negation so that NaN is refused too. 0.03 s gives 480.
  if (!(f >= 1.0)) return make_error("frame duration too short");
  return static_cast<size_t>(f);
}

Result<FrameResampler> FrameResampler::create(uint32_t input_rate, uint32_t output_rate, size_t chunk,
                                              double frame_duration_seconds) {
  auto frame = frame_length_for(frame_duration_seconds);
  if (!frame.ok()) return std::move(frame).take_error();
  std::unique_ptr<FftConverter> converter;
  if (input_rate != output_rate) {
    auto made = FftConverter::create(input_rate, output_rate, chunk);
    if (!made.ok()) return make_error("Failed to create resampler");
    converter = std::move(*made);
  }
  return FrameResampler(input_rate, output_rate, chunk, *frame, std::move(converter));
}

FrameResampler::FrameResampler(uint32_t input_rate, uint32_t output_rate, size_t chunk, size_t frame_length,
                               std::unique_ptr<FftConverter> converter)
    : converter_(std::move(converter)),
      chunk_(chunk),
      frame_length_(frame_length),
      input_rate_(input_rate),
      output_rate_(output_rate) {
  input_.reserve(chunk);
  frame_.reserve(frame_length);
  if (converter_) converted_.reserve(2 * converter_->output_block() + chunk);
}

void FrameResampler::emit(std::span<const float> samples, const FrameSink& on_frame) {
  while (!samples.empty()) {
    const size_t take = std::min(samples.size(), frame_length_ - frame_.size());
    frame_.insert(frame_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (frame_.size() == frame_length_) {
      // The sink sees frame_ itself, which is cleared next, so it must copy what it wants to keep.
      on_frame(frame_);
      frame_.clear();
    }
  }
}

void FrameResampler::push(std::span<const float> samples, const FrameSink& on_frame) {
  if (!converter_) {
    emit(samples, on_frame);
    return;
  }
  input_count_ += samples.size();
  while (!samples.empty()) {
    const size_t take = std::min(samples.size(), chunk_ - input_.size());
    input_.insert(input_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (input_.size() == chunk_) {
      converted_.clear();
      output_count_ += converter_->process(input_, converted_);
      emit(converted_, on_frame);
      input_.clear();
    }
  }
}

void FrameResampler::finish(const FrameSink& on_frame) {
  if (converter_) {
    // The last chunk may be short and is converted as it stands.
    if (!input_.empty()) {
      converted_.clear();
      output_count_ += converter_->process(input_, converted_);
      emit(converted_, on_frame);
      input_.clear();
    }
    if (input_count_ != 0) {
      // Output due for the whole input plus the converter's delay: 48000 samples from 48000 to
      // 16000 Hz make 16000 plus the delay.
      const uint64_t target = input_count_ * output_rate_ / input_rate_ + converter_->output_delay();
      // Empty input pushes the delayed samples out. The cap ends the loop even if the converter
      // yields nothing more, and `take` cuts off output beyond the target.
      for (int i = 0; i < 8 && output_count_ < target; ++i) {
        converted_.clear();
        converter_->process({}, converted_);
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(converted_.size(), target - output_count_));
        output_count_ += take;
        emit(std::span<const float>(converted_).first(take), on_frame);
      }
    }
  }
  if (!frame_.empty()) {
    // Zeros fill the last frame: 100 samples in a 480-sample frame get 380 zeros.
    frame_.resize(frame_length_, 0.0f);
    on_frame(frame_);
    frame_.clear();
  }
}

void FrameResampler::reset() {
  input_.clear();
  frame_.clear();
  input_count_ = 0;
  output_count_ = 0;
  if (converter_) converter_->reset();
}

}  // namespace parlen::audio
