// A parakeet model at the geometry of the catalog's parakeet-unified-en-0.6b (24 conformer
// layers of width 1024, 8 heads, feed-forward 4096, kernel 9, 256 subsampling channels,
// 128 mel bands; an RNN-T head with a 2-layer LSTM of 640, joint 640, 1025 outputs) with
// random weights, transcribing 30 s of audio on the CPU.
//
//   parakeet_bench [q8_0|f16] [threads]     (PARAKEET_BENCH_RUNS timed runs, default 2)
//
// One configuration per process, so that the peak resident memory is that run's. Prints
// encoder time, decode time per token and per encoder frame, real-time factor, peak
// memory, the encoder's achieved GFLOP/s and ggml's own matrix-product peak measured here.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/graph_measure.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/parakeet/encoder_graph.h"
#include "speech/models/parakeet/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;

parakeet_test::TinyParakeet unified_geometry(int matrix_type) {
  parakeet_test::TinyParakeet m;
  m.head = "rnnt";
  m.style = "chunked_limited_with_rc";
  m.chunk_left = {70};
  m.chunk_chunk = {10};
  m.chunk_right = {2};
  m.mels = 128;
  m.channels = 256;
  m.d = 1024;
  m.heads = 8;
  m.ff = 4096;
  m.kernel = 9;
  m.layers = 24;
  m.xscaling = true;
  m.pred_layers = 2;
  m.pred_hidden = 640;
  m.joint_hidden = 640;
  m.vocab = 1025;
  m.random_head = true;
  m.matrix_type = matrix_type;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string quant = argc > 1 ? argv[1] : "q8_0";
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const ggml_type type = quant == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
  transcribe_log_set(
      [](int32_t level, const char* text, void*) {
        if (level <= TRANSCRIBE_LOG_ERROR && level != TRANSCRIBE_LOG_INFO) std::fprintf(stderr, "%s\n", text);
      },
      nullptr);

  speech_test::TempDir dir;
  const std::string path = dir.file("parakeet-unified-shaped.gguf");
  transcribe_model* model = nullptr;
  transcribe_session* session = speech_bench::open_written_model(
      "parakeet", path, [&] { return parakeet_test::write_gguf(unified_geometry(type), path); }, false,
      threads, &model);
  if (session == nullptr) return 1;
  const std::vector<float> audio = parakeet_test::test_audio(kAudioSeconds, 21);

  // One warm-up run, then the best of the timed ones (PARAKEET_BENCH_RUNS, default 2).
  const char* runs_env = std::getenv("PARAKEET_BENCH_RUNS");
  const int runs = runs_env != nullptr && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 2;
  double best_total = 1e30;
  int64_t encode_us = 0, decode_us = 0;
  int32_t tokens = 0;
  for (int i = 0; i < runs + 1; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const transcribe_status st =
        transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (st != TRANSCRIBE_OK) {
      std::fprintf(stderr, "parakeet bench: run failed (%d)\n", st);
      return 1;
    }
    if (i > 0 && total < best_total) {
      best_total = total;
      encode_us = session->encode_us;
      decode_us = session->decode_us;
      tokens = transcribe_n_tokens(session);
    }
  }

  // The encoder's FLOPs, counted on the graph it runs.
  const auto& pm = *static_cast<const transcribe::parakeet::ParakeetModel*>(model);
  std::vector<float> mel;
  int n_mels = 0, n_frames = 0;
  pm.frontend->compute(audio.data(), audio.size(), mel, n_mels, n_frames, 0);
  ggml_init_params gp{64u << 20, nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  const transcribe::parakeet::ParakeetEncoderGraph g = transcribe::parakeet::build_parakeet_encoder_graph(
      gctx, pm.weights, pm.hparams, n_frames, transcribe::parakeet::kKvTypeAuto, pm.backend_name.c_str(),
      nullptr, 1, {});
  const double flops = speech_bench::graph_flops(g.graph);
  const int32_t t_enc = g.output != nullptr ? static_cast<int32_t>(g.output->ne[1]) : 1;
  ggml_free(gctx);

  const double enc_s = static_cast<double>(encode_us) / 1e6;
  const double achieved = flops / enc_s / 1e9;
  const double peak = speech_bench::matmul_peak_gflops(type, threads, 4096, 4096, 512);
  std::printf(
      "quant=%s threads=%d encoder=%.3f s decode=%.3f s (%.2f ms/token over %d tokens, %.2f ms/frame over %d "
      "frames) rtf=%.4f peak_rss=%.0f MiB encoder=%.1f GFLOP (%.1f GFLOP/s) ggml_matmul_peak=%.1f GFLOP/s "
      "ratio=%.2f\n",
      quant.c_str(), threads, enc_s, static_cast<double>(decode_us) / 1e6,
      tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / tokens : 0.0, tokens,
      static_cast<double>(decode_us) / 1000.0 / t_enc, t_enc, best_total / kAudioSeconds,
      speech_bench::peak_rss_mib(), flops / 1e9, achieved, peak, achieved / peak);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
