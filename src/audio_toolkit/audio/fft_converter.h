#pragma once
// A synchronous FFT sample-rate converter with a fixed input size (one channel).
//
// With g = gcd(R_in, R_out) and k = ceil(chunk / (R_in / g)), input blocks of
// k·R_in/g samples become output blocks of k·R_out/g samples by overlap-add: each block
// is zero-padded to twice its length, transformed, low-pass filtered, cut (or padded) to
// the output bandwidth and transformed back. The filter is a windowed sinc centred on the
// middle of the block, so the output lags by half the output block length.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <fftw3.h>

#include "base/result.h"

namespace parlen::audio {

class FftConverter {
 public:
  static Result<std::unique_ptr<FftConverter>> create(uint32_t input_rate, uint32_t output_rate,
                                                      size_t chunk);
  ~FftConverter();
  FftConverter(const FftConverter&) = delete;
  FftConverter& operator=(const FftConverter&) = delete;

  size_t input_block() const { return block_in_; }
  size_t output_block() const { return block_out_; }
  // Output samples by which the output lags the input.
  size_t output_delay() const { return block_out_ / 2; }
  size_t chunk() const { return chunk_; }

  // Consumes one chunk; a shorter input (or none) is padded with zeros to a whole chunk.
  // Appends what the chunk completes to `out` (possibly nothing); returns how many.
  size_t process(std::span<const float> input, std::vector<float>& out);
  void reset();

 private:
  FftConverter(uint32_t input_rate, uint32_t output_rate, size_t chunk, size_t block_in, size_t block_out);
  void run_block(const float* block, std::vector<float>& out);

  uint32_t input_rate_, output_rate_;
  size_t chunk_, block_in_, block_out_;
  std::vector<float> pending_;  // input waiting for a whole block
  std::vector<float> overlap_;  // second half of the previous block's output
  std::vector<std::complex<float>> filter_;
  float* time_in_ = nullptr;           // 2·block_in
  fftwf_complex* spec_in_ = nullptr;   // block_in + 1
  fftwf_complex* spec_out_ = nullptr;  // block_out + 1
  float* time_out_ = nullptr;          // 2·block_out
  fftwf_plan forward_ = nullptr, inverse_ = nullptr;
};

}  // namespace parlen::audio
