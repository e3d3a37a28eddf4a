// A sortformer diarizer at the geometry of the public 4-speaker streaming model (FastConformer
// of 17 layers of width 512, 8 heads, feed-forward 2048, kernel 9, 256 subsampling channels,
// 128 mel bands; 18 post-LN transformer blocks of width 192, 8 heads, feed-forward 768; 4
// speakers; streaming chunks of 188 frames with a FIFO of 188, a speaker cache of 188 and
// an update period of 144) with random weights, diarizing 10 minutes of audio on the CPU.
//
//   sortformer_bench [q8_0|f16] [threads]     (SORTFORMER_BENCH_RUNS timed runs, default 1)
//
// One configuration per process, so that the peak resident memory is that run's. Prints the
// encoder (streaming pass) time, time per streaming step, real-time factor, peak memory, the
// pass's achieved GFLOP/s and ggml's own matrix-product peak measured here.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/graph_measure.h"
#include "bench/speech/kit/streamed_gguf.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/sortformer/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"

namespace {

constexpr double kAudioSeconds = 600.0;

sortformer_test::TinySortformer public_geometry(int matrix_type) {
  sortformer_test::TinySortformer m;
  m.mels = 128;
  speech_bench::set_conformer_geometry(m, {256, 512, 8, 2048, 9});
  m.layers = 17;
  m.tf_d = 192;
  m.tf_heads = 8;
  m.tf_ff = 768;
  m.tf_layers = 18;
  m.speakers = 4;
  m.chunk_len = 188;
  m.fifo_len = 188;
  m.spkcache_len = 188;
  m.update_period = 144;
  m.matrix_type = matrix_type;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  speech_bench::log_warnings_and_errors();
  speech_bench::BenchModel bench;
  const auto write = [](const std::string& path, ggml_type type) {
    return sortformer_test::write_gguf(public_geometry(type), path);
  };
  if (!speech_bench::open_model_in_temp(argc, argv, "q8_0", GGML_TYPE_Q8_0, "sortformer",
                                        "sortformer-4spk-shaped.gguf", write, bench, false))
    return 1;
  const std::string& quant = bench.args.quant;
  const int threads = bench.args.threads;
  transcribe_session* session = bench.session;
  // Two voices in turn with pauses, repeated over the ten minutes.
  std::vector<float> audio;
  while (audio.size() < static_cast<size_t>(kAudioSeconds * 16000.0)) {
    const std::vector<float> part = sortformer_test::tones(
        {{220.0, 2.5}, {0.0, 0.5}, {1400.0, 3.0}, {0.0, 1.0}}, static_cast<uint32_t>(audio.size() % 977));
    audio.insert(audio.end(), part.begin(), part.end());
  }
  audio.resize(static_cast<size_t>(kAudioSeconds * 16000.0));

  auto& state = static_cast<transcribe::sortformer::SortformerSession*>(session)->stream;
  double flops = 0;
  state.graph_observer = [&](ggml_cgraph* graph) { flops += speech_bench::graph_flops(graph); };

  const int runs = speech_bench::timed_runs("SORTFORMER_BENCH_RUNS", 1);
  double best_total = 1e30, best_pass_flops = 0;
  int64_t encode_us = 0;
  int32_t chunks = 0, segments = 0;
  const double load_before = speech_bench::load_average();
  for (int i = 0; i < runs; ++i) {
    flops = 0;
    transcribe_status st = TRANSCRIBE_OK;
    const double total = speech_bench::run_seconds(session, audio, st);
    if (st != TRANSCRIBE_OK) {
      std::fprintf(stderr, "sortformer bench: run failed (%d)\n", st);
      return 1;
    }
    if (total < best_total) {
      best_total = total;
      encode_us = session->encode_us;
      chunks = state.chunks;
      best_pass_flops = flops;
      segments = transcribe_n_speaker_segments(session);
    }
  }
  const double load_after = speech_bench::load_average();

  const double enc_s = static_cast<double>(encode_us) / 1e6;
  const double achieved = best_pass_flops / enc_s / 1e9;
  const double peak = speech_bench::matmul_peak_gflops(bench.type, threads, 2048, 2048, 512);
  std::printf(
      "quant=%s threads=%d audio=%.0f s encoder=%.2f s steps=%d (%.1f ms/step) rtf=%.4f peak_rss=%.0f MiB "
      "pass=%.1f GFLOP (%.1f GFLOP/s) ggml_matmul_peak=%.1f GFLOP/s ratio=%.2f segments=%d load=%.1f..%.1f\n",
      quant.c_str(), threads, kAudioSeconds, enc_s, chunks, chunks > 0 ? enc_s * 1000.0 / chunks : 0.0,
      best_total / kAudioSeconds, speech_bench::peak_rss_mib(), best_pass_flops / 1e9, achieved, peak,
      achieved / peak, segments, load_before, load_after);
  return 0;
}
