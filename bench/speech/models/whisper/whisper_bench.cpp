// A whisper-tiny-shaped model (4 + 4 layers, width 384, 6 heads, 80 mel bands, the full
// 51865-token vocabulary, random F16 matrices) transcribing 30 s of audio on the CPU at
// 1, 2 and all hardware threads.
//
// Reported per run: encoder time per window, decode time per token, real-time factor
// (run time / audio time) and the process's peak resident memory.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/whisper/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/whisper/whisper_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;

struct TinyShapedModel {
  speech_test::TempDir dir;
  transcribe_model* model = nullptr;
  std::vector<float> audio = whisper_test::test_audio(kAudioSeconds, 21);

  TinyShapedModel() {
    whisper_test::TinyWhisper m;
    m.d = 384;
    m.heads = 6;
    m.enc_layers = 4;
    m.dec_layers = 4;
    m.ffn = 1536;
    m.n_mels = 80;
    m.text_ctx = 448;
    m.f16 = true;
    const std::string path = dir.file("whisper-tiny-shaped.gguf");
    if (!whisper_test::write_gguf(m, path))
      std::fprintf(stderr, "whisper bench: cannot write %s\n", path.c_str());
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(path.c_str(), &params, &model) != TRANSCRIBE_OK)
      std::fprintf(stderr, "whisper bench: cannot load %s\n", path.c_str());
  }
  ~TinyShapedModel() { transcribe_model_free(model); }
};

TinyShapedModel& shared_model() {
  static TinyShapedModel instance;
  return instance;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_WhisperTranscribe30s(benchmark::State& state) {
  TinyShapedModel& shared = shared_model();
  if (shared.model == nullptr) {
    state.SkipWithError("model not loaded");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_session* session = nullptr;
  if (transcribe_session_init(shared.model, &sp, &session) != TRANSCRIBE_OK) {
    state.SkipWithError("session not created");
    return;
  }
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_step = 0.0f;  // one greedy attempt per window: the figures are per pass
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.language = "en";
  params.ext = &ext;

  double encode_ms = 0.0, per_token_ms = 0.0, rtf = 0.0, windows = 0.0, tokens = 0.0;
  for (auto _ : state) {
    const int64_t start = ggml_time_us();
    const transcribe_status st =
        transcribe_run(session, shared.audio.data(), static_cast<int32_t>(shared.audio.size()), &params);
    const double run_s = static_cast<double>(ggml_time_us() - start) / 1e6;
    if (st != TRANSCRIBE_OK) {
      state.SkipWithError(transcribe_status_string(st));
      break;
    }
    const auto& perf = static_cast<transcribe::whisper::WhisperSession*>(session)->perf;
    windows = perf.windows;
    tokens = perf.step_compute.count + perf.prompt_compute.count;
    encode_ms = perf.enc_compute.count ? perf.enc_compute.us / 1000.0 / perf.enc_compute.count : 0.0;
    const double decode_us =
        static_cast<double>(perf.prompt_compute.us + perf.step_compute.us + perf.step_build.us +
                            perf.step_alloc.us + perf.step_cpu.us + perf.prompt_cpu.us);
    per_token_ms = tokens > 0 ? decode_us / 1000.0 / tokens : 0.0;
    rtf = run_s / kAudioSeconds;
  }
  state.counters["encoder_ms_per_window"] = encode_ms;
  state.counters["decode_ms_per_token"] = per_token_ms;
  state.counters["rtf"] = rtf;
  state.counters["windows"] = windows;
  state.counters["tokens"] = tokens;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  transcribe_session_free(session);
}

BENCHMARK(BM_WhisperTranscribe30s)
    ->Arg(1)
    ->Arg(2)
    ->Arg(static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
