#include "src/audio_toolkit/audio/fft_converter.h"

#include <cmath>
#include <numbers>
#include <numeric>

#include "src/audio_toolkit/audio/fft_plans.h"

namespace parlen::audio {

Result<std::unique_ptr<FftConverter>> FftConverter::create(uint32_t input_rate, uint32_t output_rate,
                                                           size_t chunk) {
  if (input_rate == 0 || output_rate == 0 || chunk == 0)
    return make_error("invalid converter rates " + std::to_string(input_rate) + " -> " +
                      std::to_string(output_rate));
  const uint32_t g = std::gcd(input_rate, output_rate);
  const uint32_t in_factor = input_rate / g, out_factor = output_rate / g;
  const auto k = static_cast<size_t>(std::ceil(static_cast<float>(chunk) / static_cast<float>(in_factor)));
  const size_t block_in = k * in_factor, block_out = k * out_factor;
  if (block_in > (1u << 22) || block_out > (1u << 22))
    return make_error("converter block too large for rates " + std::to_string(input_rate) + " -> " +
                      std::to_string(output_rate));
  auto converter =
      std::unique_ptr<FftConverter>(new FftConverter(input_rate, output_rate, chunk, block_in, block_out));
  if (!converter->forward_ || !converter->inverse_)
    return make_error("could not plan the converter's transforms");
  return converter;
}

FftConverter::FftConverter(uint32_t input_rate, uint32_t output_rate, size_t chunk, size_t block_in,
                           size_t block_out)
    : input_rate_(input_rate),
      output_rate_(output_rate),
      chunk_(chunk),
      block_in_(block_in),
      block_out_(block_out),
      overlap_(block_out, 0.0f),
      filter_(block_in + 1) {
  pending_.reserve(block_in + chunk);
  time_in_ = fftwf_alloc_real(2 * block_in);
  spec_in_ = fftwf_alloc_complex(block_in + 1);
  spec_out_ = fftwf_alloc_complex(block_out + 1);
  time_out_ = fftwf_alloc_real(2 * block_out);
  forward_ = plan_r2c(static_cast<int>(2 * block_in), time_in_, spec_in_);
  inverse_ = plan_c2r(static_cast<int>(2 * block_out), spec_out_, time_out_);

  // Windowed-sinc low-pass at the input rate: block_in + 1 taps centred on block_in / 2
  // (so the linear convolution of a block fits the doubled transform exactly), cut off a
  // little below the lower of the two Nyquist frequencies, Blackman window, unit DC gain.
  const double cutoff = 0.475 * std::min(input_rate, output_rate) / input_rate;  // cycles per input sample
  const size_t taps = block_in + 1;
  const double centre = block_in / 2.0;
  std::vector<double> h(taps);
  double sum = 0.0;
  for (size_t n = 0; n < taps; ++n) {
    const double t = n - centre;
    const double x = 2.0 * cutoff * t;
    const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (taps - 1)) +
                     0.08 * std::cos(4.0 * std::numbers::pi * n / (taps - 1));
    h[n] = 2.0 * cutoff * sinc * w;
    sum += h[n];
  }
  // The inverse transform is unnormalised: fold its 1 / (2·block_in) into the filter.
  const double scale = 1.0 / (sum * 2.0 * static_cast<double>(block_in));
  for (size_t n = 0; n < 2 * block_in; ++n) time_in_[n] = n < taps ? static_cast<float>(h[n] * scale) : 0.0f;
  fftwf_execute(forward_);
  for (size_t i = 0; i <= block_in; ++i) filter_[i] = {spec_in_[i][0], spec_in_[i][1]};
}

FftConverter::~FftConverter() {
  destroy_plan(forward_);
  destroy_plan(inverse_);
  fftwf_free(time_in_);
  fftwf_free(spec_in_);
  fftwf_free(spec_out_);
  fftwf_free(time_out_);
}

void FftConverter::reset() {
  pending_.clear();
  std::fill(overlap_.begin(), overlap_.end(), 0.0f);
}

size_t FftConverter::process(std::span<const float> input, std::vector<float>& out) {
  const size_t before = out.size();
  const size_t n = std::min(input.size(), chunk_);
  pending_.insert(pending_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.resize(pending_.size() + (chunk_ - n), 0.0f);
  size_t offset = 0;
  while (pending_.size() - offset >= block_in_) {
    run_block(pending_.data() + offset, out);
    offset += block_in_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  return out.size() - before;
}

void FftConverter::run_block(const float* block, std::vector<float>& out) {
  std::copy(block, block + block_in_, time_in_);
  std::fill(time_in_ + block_in_, time_in_ + 2 * block_in_, 0.0f);
  fftwf_execute(forward_);
  const size_t shared = std::min(block_in_, block_out_);
  for (size_t i = 0; i <= block_out_; ++i) {
    if (i <= shared) {
      const std::complex<float> v = std::complex<float>(spec_in_[i][0], spec_in_[i][1]) * filter_[i];
      spec_out_[i][0] = v.real();
      spec_out_[i][1] = v.imag();
    } else {
      spec_out_[i][0] = spec_out_[i][1] = 0.0f;
    }
  }
  spec_out_[block_out_][1] = 0.0f;  // the output Nyquist bin of a real signal is real
  fftwf_execute(inverse_);
  for (size_t i = 0; i < block_out_; ++i) out.push_back(time_out_[i] + overlap_[i]);
  std::copy(time_out_ + block_out_, time_out_ + 2 * block_out_, overlap_.begin());
}

}  // namespace parlen::audio
