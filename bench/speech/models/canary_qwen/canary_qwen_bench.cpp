// Canary-Qwen at the real geometry of canary-qwen-2.5b with random weights, transcribing
// 30 s of audio on the CPU: FastConformer 32 x 1024 (8 heads, feed-forward 4096, kernel 9,
// 256 subsampling channels) projected into a 28-layer decoder of width 2048 (16 query and 8
// key/value heads of 128, MLP 6144, 151936 tokens).
//
//   canary_qwen_bench q5_k|q8_0|f16 THREADS
//
// The model file is written by a child process, so that the peak resident memory reported
// is that of loading and transcribing alone. A random decoder practically never emits the
// end token, so a run decodes its whole 256-token budget: the decode figure is per
// generated token, and the prefill of the prompt is reported apart (both from the run's own
// TRANSCRIBE_PERF_DEBUG profile). Prints encoder time, prefill time, decode time per token,
// real-time factor, peak memory, the encoder's achieved GFLOP/s and ggml's own
// matrix-product peak measured in the same process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/encoder_rate.h"
#include "bench/speech/kit/graph_measure.h"
#include "bench/speech/kit/streamed_gguf.h"
#include "ggml.h"
#include "speech/core/conformer.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary_qwen/encoder_graph.h"
#include "speech/models/canary_qwen/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/canary_qwen/canary_qwen_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 151936;
constexpr int kBudget = 256;

// The run's decode profile lines.
std::string g_profile;

double profile_value(const char* key) {
  const size_t at = g_profile.find(key);
  return at == std::string::npos ? 0.0 : std::atof(g_profile.c_str() + at + std::string(key).size());
}

bool write_model(const std::string& path, int type) {
  canary_qwen_test::TinyCanaryQwen m;
  speech_bench::set_conformer_geometry(m, {256, 1024, 8, 4096, 9});
  m.enc_layers = 32;
  m.hidden = 2048;
  speech_bench::set_qwen3_decoder_geometry(m, {28, 16, 8, 128, 6144, 40960});
  m.random_decoder = true;
  m.conv_type = GGML_TYPE_F16;
  return speech_bench::write_at_qwen3_vocabulary(path, m, type, "stt.canary_qwen.decoder.",
                                                 canary_qwen_test::vocabulary(), 4, kVocabulary);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string quant = argc > 1 ? argv[1] : "q5_k";
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const ggml_type type = quant == "f16" ? GGML_TYPE_F16 : quant == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_Q5_K;
  transcribe_log_set(
      [](int32_t level, const char* text, void*) {
        if (level == TRANSCRIBE_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
        if (std::string(text).rfind("[profile_decode]", 0) == 0) g_profile += std::string(text) + "\n";
      },
      nullptr);
  setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  speech_test::TempDir dir;
  const std::string path = dir.file("canary-qwen-shaped.gguf");
  transcribe_model* model = nullptr;
  transcribe_session* session = speech_bench::open_written_model(
      "canary_qwen", path, [&] { return write_model(path, type); }, true, threads, &model);
  if (session == nullptr) return 1;
  const std::vector<float> audio = canary_qwen_test::test_audio(kAudioSeconds, 21);

  transcribe_status st = TRANSCRIBE_OK;
  const double total = speech_bench::timed_run("canary_qwen", session, audio, st);
  if (total < 0) return 1;
  const int64_t encode_us = session->encode_us;
  const int64_t decode_us = session->decode_us;
  // Every grown piece decodes to " wN": without the end token the budget was used up.
  const size_t tokens = st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                            ? static_cast<size_t>(kBudget)
                            : speech_bench::spaces(transcribe_raw_text(session));
  if (std::getenv("CANARY_QWEN_BENCH_PROFILE") != nullptr) std::fputs(g_profile.c_str(), stderr);

  const auto& m = *static_cast<const transcribe::canary_qwen::CanaryQwenModel*>(model);
  std::vector<float> mel;
  int n_mels = 0, n_frames = 0;
  m.frontend->compute(audio.data(), audio.size(), mel, n_mels, n_frames, 0);
  const double flops = speech_bench::built_graph_flops(64u << 20, [&](ggml_context* ctx) {
    return transcribe::canary_qwen::build_encoder_graph(ctx, m.weights, m.hparams, n_frames,
                                                        transcribe::kConformerKvTypeAuto, false,
                                                        m.backend_name.c_str())
        .graph;
  });
  const double enc_s = static_cast<double>(encode_us) / 1e6;
  // ggml's peak on the encoder's feed-forward shape.
  const double peak = speech_bench::matmul_peak_gflops(type, threads, 1024, 4096, 512);
  std::printf(
      "canary_qwen quant=%s threads=%d encoder=%.3f s decode=%.3f s (prefill %.3f s, %.2f ms/token over %zu "
      "tokens) rtf=%.4f ",
      quant.c_str(), threads, enc_s, static_cast<double>(decode_us) / 1e6,
      profile_value("prefill_compute=") / 1000.0, profile_value("per-step compute ms: mean="), tokens,
      total / kAudioSeconds);
  speech_bench::print_memory_and_encoder_rate(flops, enc_s, peak, 1);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
