/*
 * Judges each frame by how far its energy rises above a noise floor learned from earlier frames.
 * push_frame checks and clamps the samples, classify turns them into a smoothed probability, and
 * the threshold makes the decision. Floor and smoothing carry over from frame to frame, so frames
 * must arrive in order.
 */
#include "src/audio_toolkit/vad/builtin_vad.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace parlen::vad {

namespace {
// Tuning, in dB and per-frame rates (62.5 frames per second).
constexpr float kSilenceDb = -60.0f;  // below this a frame is never speech
// Caps the starting floor, so audio that begins with speech is not taken for noise: a first frame
// at -20 dB still stands 30 dB above it.
constexpr float kInitialFloorCapDb = -50.0f;
constexpr float kFloorFall = 0.2f;          // the floor follows quieter frames quickly
constexpr float kFloorRiseNoise = 0.02f;    // and louder non-speech frames slowly
constexpr float kFloorRiseSpeech = 0.001f;  // so a long utterance cannot lift it much
// A frame 9 dB above the floor scores 0.5, one 11 dB above about 0.73.
constexpr float kSnrMidDb = 9.0f;
constexpr float kSnrSlopeDb = 2.0f;
constexpr float kNoisyCrossingRate = 0.35f;
constexpr float kAttack = 0.7f;  // weight of the new frame in the smoothing

float sigmoid(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}
}  // namespace

// Needs at least two samples, because it divides by size and by size - 1.
float BuiltinVad::classify(std::span<const float> x) {
  double energy = 0.0;
  size_t crossings = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    energy += static_cast<double>(x[i]) * x[i];
    if (i > 0 && ((x[i] >= 0.0f) != (x[i - 1] >= 0.0f))) ++crossings;
  }
  energy /= static_cast<double>(x.size());
  // The small addend keeps the logarithm finite; an all-zero frame reads as -100 dB.
  const float db = static_cast<float>(10.0 * std::log10(energy + 1e-10));
  const float zcr = static_cast<float>(crossings) / static_cast<float>(x.size() - 1);

  if (!state_.started) {
    state_.started = true;
    state_.noise_floor_db = std::min(db, kInitialFloorCapDb);
  }
  const float snr = db - state_.noise_floor_db;
  float p = sigmoid((snr - kSnrMidDb) / kSnrSlopeDb);
  if (zcr > kNoisyCrossingRate) p *= 0.3f;
  if (db < kSilenceDb) p = 0.0f;

  // The frame's own score picks the rate, not the smoothed one.
  const float rise = p >= kThreshold ? kFloorRiseSpeech : kFloorRiseNoise;
  state_.noise_floor_db += (db - state_.noise_floor_db) * (db < state_.noise_floor_db ? kFloorFall : rise);
  // From rest, a frame scoring 1 gives 0.7 and counts as speech at once; a following 0 gives 0.21.
  state_.smoothed = kAttack * p + (1.0f - kAttack) * state_.smoothed;
  return std::clamp(state_.smoothed, 0.0f, 1.0f);
}

Result<VadFrame> BuiltinVad::push_frame(std::span<const float> samples) {
  if (samples.size() != kFrameSize)
    return make_error(fmt::format("expected {} samples, got {}", kFrameSize, samples.size()));
  bool loud = false;
  for (float s : samples) {
    // A NaN let through would stay in the floor and the smoothing for later frames.
    if (!std::isfinite(s)) return make_error("built-in VAD input contains a non-finite sample");
    if (std::fabs(s) > 1.0f) loud = true;
  }
  std::span<const float> frame = samples;
  if (loud) {
    std::transform(samples.begin(), samples.end(), scratch_.begin(),
                   [](float s) { return std::clamp(s, -1.0f, 1.0f); });
    frame = scratch_;
  }
  if (classify(frame) >= kThreshold) return VadFrame::Speech(samples);
  return VadFrame::Noise();
}

}  // namespace parlen::vad
