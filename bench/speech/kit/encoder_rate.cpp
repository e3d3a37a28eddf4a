/*
 * Sets an encoder's speed against the machine's peak: 2e12 FLOPs in 4 s are 500 GFLOP/s, a ratio
 * of 0.50 to a peak of 1000.
 */
#include "bench/speech/kit/encoder_rate.h"

#include <cstdio>

#include "bench/speech/kit/bench_session.h"

namespace speech_bench {

void print_memory_and_encoder_rate(double flops, double seconds, double peak_gflops, int decimals) {
  const double achieved = flops / seconds / 1e9;
  std::printf(
      "peak_rss=%.0f MiB encoder=%.*f GFLOP (%.1f GFLOP/s) ggml_matmul_peak=%.1f GFLOP/s ratio=%.2f\n",
      peak_rss_mib(), decimals, flops / 1e9, achieved, peak_gflops, achieved / peak_gflops);
}

}  // namespace speech_bench
