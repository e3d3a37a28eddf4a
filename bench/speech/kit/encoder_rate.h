// The figures a model benchmark's line closes with.
#pragma once

namespace speech_bench {

// Ends a model benchmark's line with the process's peak resident memory, the encoder's FLOPs
// (`decimals` decimals of GFLOP), the rate they ran at over `seconds` and ggml's own
// matrix-product peak `peak_gflops` (matmul_peak_gflops) with the ratio of the two:
// "peak_rss=<MiB> MiB encoder=<GFLOP> GFLOP (<rate> GFLOP/s) ggml_matmul_peak=<peak> GFLOP/s ratio=<r>".
void print_memory_and_encoder_rate(double flops, double seconds, double peak_gflops, int decimals);

}  // namespace speech_bench
