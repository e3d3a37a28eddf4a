// The recorder's resampler (48 kHz to 16 kHz frames, 60 s of audio) against libsoxr
// converting the same input in one pass at its default (high) quality.

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "src/audio_toolkit/audio/resampler.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kSeconds = 60;
// The worker feeds the resampler in 50 ms slices.
constexpr size_t kSlice = kRate / 20;

// Built on the first call, which both benchmarks make before their timing loops, so generating the
// 2,880,000 samples is not timed.
const std::vector<float>& input() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(kRate * kSeconds);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / kRate)) + noise(rng);
    return s;
  }();
  return samples;
}

void BM_FrameResampler48kTo16k(benchmark::State& state) {
  const auto& in = input();
  // Created once, outside the timed loop; an iteration pays only for reset, the pushes and finish.
  auto resampler = parlen::audio::FrameResampler::create(kRate, 16000, parlen::audio::kConverterChunk, 0.03);
  size_t produced = 0;
  const parlen::audio::FrameResampler::FrameSink sink = [&](std::span<const float> f) {
    produced += f.size();
  };
  for (auto _ : state) {
    resampler->reset();
    // A slice is 2,400 samples, so a pass makes 1,200 pushes; the min matters only if the length
    // stops being a multiple of the slice.
    for (size_t at = 0; at < in.size(); at += kSlice)
      resampler->push(std::span<const float>(in).subspan(at, std::min(kSlice, in.size() - at)), sink);
    resampler->finish(sink);
  }
  benchmark::DoNotOptimize(produced);
  // Items are input samples, so items per second divided by 48,000 is the speed relative to real
  // time.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_FrameResampler48kTo16k)->Unit(benchmark::kMillisecond);

void BM_Soxr48kTo16k(benchmark::State& state) {
  const auto& in = input();
  // A third of the input is 960,000 samples; the extra 1,024 leave headroom.
  std::vector<float> out(in.size() / 3 + 1024);
  for (auto _ : state) {
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Unlike the resampler above, soxr's converter is set up and freed inside each timed call.
    soxr_oneshot(kRate, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, nullptr,
                 nullptr);
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Soxr48kTo16k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
