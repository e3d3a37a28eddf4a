// A parakeet model at the geometry of the catalog's parakeet-unified-en-0.6b (24 conformer
// layers of width 1024, 8 heads, feed-forward 4096, kernel 9, 256 subsampling channels,
// 128 mel bands; an RNN-T head with a 2-layer LSTM of 640, joint 640, 1025 outputs) with
// random weights, transcribing 30 s of audio on the CPU.
//
//   parakeet_bench [q8_0|f16] [threads]     (PARAKEET_BENCH_RUNS timed runs, default 2)
//   parakeet_bench [q8_0|f16] [threads] stream
//
// The stream form makes the same model cache-aware (chunked attention of 70 frames left and 13
// right, causal convolution) and streams 10 s of audio in 160 ms pieces: encoder time per chunk
// (the chunk's time less its decoding).
//
// One configuration per process, so that the peak resident memory is that run's. Prints
// encoder time, decode time per token and per encoder frame, real-time factor, peak
// memory, the encoder's achieved GFLOP/s and ggml's own matrix-product peak measured here.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/encoder_rate.h"
#include "bench/speech/kit/graph_measure.h"
#include "bench/speech/kit/streamed_gguf.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/parakeet/encoder_graph.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/session.h"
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
  speech_bench::set_conformer_geometry(m, {256, 1024, 8, 4096, 9});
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

parakeet_test::TinyParakeet cache_aware_geometry(int matrix_type) {
  parakeet_test::TinyParakeet m = unified_geometry(matrix_type);
  m.style = "chunked_limited";
  m.chunk_left.clear();
  m.chunk_chunk.clear();
  m.chunk_right.clear();
  m.att_left = 70;
  m.att_right = 13;
  m.context_choices = {70, 13, 70, 6, 70, 1, 70, 0};
  m.conv_left = 8;
  m.conv_right = 0;
  m.sampling_frames_first = 1;
  return m;
}

// Streams the audio in 160 ms pieces: one warm-up stream, then `runs` timed streams. Each
// later chunk's encoder time is taken alone; the median and the fastest of them are printed,
// the fastest being the least disturbed by other work on the machine.
int stream_main(transcribe_session* session, const std::string& quant, int threads, int runs) {
  const std::vector<float> audio = parakeet_test::test_audio(10.0, 21);
  constexpr size_t kPiece = 2560;
  const auto& ps = *static_cast<const transcribe::parakeet::ParakeetSession*>(session);
  const auto& caches = ps.stream.caches;
  std::vector<double> chunk_ms;
  for (int i = 0; i < runs + 1; ++i) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    if (transcribe_stream_begin(session, nullptr, &sp) != TRANSCRIBE_OK) {
      std::fprintf(stderr, "parakeet bench: stream_begin failed\n");
      return 1;
    }
    for (size_t at = 0; at < audio.size(); at += kPiece) {
      const int32_t n = static_cast<int32_t>(std::min(kPiece, audio.size() - at));
      const int32_t chunks = caches.chunk_index;
      // A chunk's time holds its decoding too; the random head's many tokens would drown the encoder.
      const int64_t before = session->encode_us - session->decode_us;
      if (transcribe_stream_feed(session, audio.data() + at, n, nullptr) != TRANSCRIBE_OK) {
        std::fprintf(stderr, "parakeet bench: stream_feed failed\n");
        return 1;
      }
      // The first chunk is shorter and fills the position memo: only later ones count.
      if (i > 0 && chunks >= 1 && caches.chunk_index == chunks + 1)
        chunk_ms.push_back(static_cast<double>(session->encode_us - session->decode_us - before) / 1000.0);
    }
    transcribe_stream_finalize(session, nullptr);
    transcribe_stream_reset(session);
  }
  if (chunk_ms.empty()) {
    std::fprintf(stderr, "parakeet bench: no chunk was timed\n");
    return 1;
  }
  std::sort(chunk_ms.begin(), chunk_ms.end());
  // The FLOPs of a later chunk's graph, reading the position memo and projecting its own table.
  const auto& pm = *static_cast<const transcribe::parakeet::ParakeetModel*>(session->model);
  const int32_t T = 1 + pm.hparams.att_context_right;  // encoder frames of a later chunk
  const int32_t P = pm.hparams.att_context_left + 2 * T - 1;
  const int32_t heads = pm.hparams.n_heads;
  ggml_init_params gp{256u << 20, nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  double flops[2] = {0, 0};
  for (int memo = 0; memo < 2; ++memo) {
    transcribe::parakeet::StreamCacheIO io;
    io.channel_in = caches.last_channel;
    io.time_in = caches.last_time;
    io.k_in = caches.last_k;
    io.v_in = caches.last_v;
    if (memo == 1) {
      for (int l = 0; l < pm.hparams.n_layers; ++l)
        io.pos_proj.push_back(ggml_new_tensor_3d(gctx, GGML_TYPE_F32, pm.hparams.d_model / heads, P, heads));
      io.pos_proj_len = P;
    }
    const transcribe::parakeet::ParakeetEncoderGraph g =
        transcribe::parakeet::build_parakeet_stream_encoder_graph(
            gctx, pm.weights, pm.hparams, caches.window_frames, caches.drop, io,
            transcribe::parakeet::kKvTypeAuto, pm.backend_name.c_str());
    flops[memo] = g.graph != nullptr ? speech_bench::graph_flops(g.graph) : 0.0;
  }
  ggml_free(gctx);
  std::printf(
      "quant=%s threads=%d stream chunks=%zu encoder per chunk: median=%.2f ms fastest=%.2f ms "
      "chunk_graph=%.2f "
      "GFLOP (%.2f projecting its own position table) peak_rss=%.0f MiB\n",
      quant.c_str(), threads, chunk_ms.size(), chunk_ms[chunk_ms.size() / 2], chunk_ms.front(),
      flops[1] / 1e9, flops[0] / 1e9, speech_bench::peak_rss_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool streaming = argc > 3 && std::strcmp(argv[3], "stream") == 0;
  speech_bench::log_errors_and_threads();
  speech_bench::BenchModel bench;
  const auto write = [streaming](const std::string& path, ggml_type type) {
    return parakeet_test::write_gguf(streaming ? cache_aware_geometry(type) : unified_geometry(type), path);
  };
  if (!speech_bench::open_model_in_temp(argc, argv, "q8_0", GGML_TYPE_Q8_0, "parakeet",
                                        "parakeet-unified-shaped.gguf", write, bench, false))
    return 1;
  const std::string& quant = bench.args.quant;
  const int threads = bench.args.threads;
  transcribe_session* session = bench.session;
  // One warm-up run, then the best of the timed ones (PARAKEET_BENCH_RUNS, default 2).
  const int runs = speech_bench::timed_runs("PARAKEET_BENCH_RUNS");
  if (streaming) return stream_main(session, quant, threads, runs);
  const std::vector<float> audio = parakeet_test::test_audio(kAudioSeconds, 21);
  speech_bench::BestRun best;
  if (!speech_bench::best_of_runs("parakeet", session, audio, runs, best)) return 1;
  const double best_total = best.seconds;
  const int64_t encode_us = best.encode_us, decode_us = best.decode_us;
  const int32_t tokens = best.tokens;

  // The encoder's FLOPs, counted on the graph it runs.
  const auto& pm = *static_cast<const transcribe::parakeet::ParakeetModel*>(bench.model);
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
  const double peak = speech_bench::matmul_peak_gflops(bench.type, threads, 4096, 4096, 512);
  std::printf(
      "quant=%s threads=%d encoder=%.3f s decode=%.3f s (%.2f ms/token over %d tokens, %.2f ms/frame over %d "
      "frames) rtf=%.4f ",
      quant.c_str(), threads, enc_s, static_cast<double>(decode_us) / 1e6,
      tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / tokens : 0.0, tokens,
      static_cast<double>(decode_us) / 1000.0 / t_enc, t_enc, best_total / kAudioSeconds);
  speech_bench::print_memory_and_encoder_rate(flops, enc_s, peak, 1);
  return 0;
}
