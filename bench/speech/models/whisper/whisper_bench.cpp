// Whisper-tiny- and -base-shaped models (4 + 4 layers of width 384 with 6 heads, 6 + 6 of
// width 512 with 8 heads; 80 mel bands, the full 51865-token vocabulary, random matrices in
// F16 or a quantisation of the catalog's) transcribing 30 s of audio on the CPU at 1, 4 and
// 8 threads. The K-quantisations need rows that are a multiple of 256: base shape only.
//
// Reported per run: model load time, encoder time per window, decode time per token,
// real-time factor (run time / audio time), the run's peak resident memory (its model the
// only one loaded), decode time as a multiple of the bandwidth floor (decoder weight bytes
// read per token over the read bandwidth measured here with the same thread count) and the
// 1-minute load average.
//
// BM_WhisperUnderLoad runs the same transcription in 2 and 4 sessions at once, and beside 4
// and 16 busy programs, and reports the slowest as a multiple of one run alone.
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/speech/models/whisper/busy_programs.h"
#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/whisper/model.h"
#include "speech/models/whisper/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/whisper/whisper_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;

// Matrix types by bench argument: the catalog's quantisations after F16.
constexpr ggml_type kMatrixType[] = {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q6_K, GGML_TYPE_Q5_K,
                                     GGML_TYPE_Q4_K};

// 0: tiny, 1: base.
struct TinyShapedModel {
  speech_test::TempDir dir;
  transcribe_model* model = nullptr;
  std::vector<float> audio = whisper_test::test_audio(kAudioSeconds, 21);
  double load_ms = 0.0;

  explicit TinyShapedModel(int shape = 0, int type = 0) {
    whisper_test::TinyWhisper m = whisper_test::tiny_shaped(shape);
    if (type > 0) m.matrix_type = kMatrixType[type];
    const std::string path = dir.file("whisper-tiny-shaped.gguf");
    if (!whisper_test::write_gguf(m, path))
      std::fprintf(stderr, "whisper bench: cannot write %s\n", path.c_str());
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_CPU;
    const int64_t start = ggml_time_us();
    const bool loaded = transcribe_model_load_file(path.c_str(), &params, &model) == TRANSCRIBE_OK;
    load_ms = static_cast<double>(ggml_time_us() - start) / 1000.0;
    if (!loaded) std::fprintf(stderr, "whisper bench: cannot load %s\n", path.c_str());
  }
  ~TinyShapedModel() { transcribe_model_free(model); }
};

// One model at a time, so that a run's peak memory is that of its own model.
TinyShapedModel& shared_model(int shape = 0, int type = 0) {
  static std::pair<int, int> key{-1, -1};
  static std::unique_ptr<TinyShapedModel> model;
  if (!model || key != std::pair<int, int>{shape, type}) {
    model.reset();
    model = std::make_unique<TinyShapedModel>(shape, type);
    key = {shape, type};
  }
  return *model;
}

double load_average() {
  double loads[3] = {0.0, 0.0, 0.0};
  return getloadavg(loads, 3) >= 1 ? loads[0] : -1.0;
}

// Tasks runnable right now (/proc/loadavg's "running/total" field, this bench included).
double runnable_tasks() {
  int running = -1, total = 0;
  double a = 0.0, b = 0.0, c = 0.0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) != 5) running = -1;
    std::fclose(f);
  }
  return running;
}

// Bytes of the decoder's weights, all read once per decoded token.
double decoder_weight_bytes(const transcribe_model* model) {
  const auto& w = static_cast<const transcribe::whisper::WhisperModel*>(model)->weights;
  double bytes = static_cast<double>(ggml_nbytes(w.token_embd));
  for (const auto& L : w.dec_layers) {
    for (const ggml_tensor* t : {L.self_attn.q_w, L.self_attn.k_w, L.self_attn.v_w, L.self_attn.out_w,
                                 L.cross_attn.q_w, L.cross_attn.out_w, L.ffn.fc1_w, L.ffn.fc2_w})
      bytes += t != nullptr ? static_cast<double>(ggml_nbytes(t)) : 0.0;
  }
  return bytes;
}

// Read bandwidth in bytes per second: `threads` threads summing their share of 512 MiB
// (far beyond the caches), best of three rounds.
double read_bandwidth(int threads) {
  const std::vector<float> data(128u << 20, 1.0f);
  std::vector<double> sums(static_cast<size_t>(threads), 0.0);
  double best = 0.0;
  for (int round = 0; round < 3; ++round) {
    const int64_t start = ggml_time_us();
    std::vector<std::thread> workers;
    const size_t share = data.size() / static_cast<size_t>(threads);
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        float acc[8] = {};
        const float* p = data.data() + share * static_cast<size_t>(t);
        for (size_t i = 0; i + 8 <= share; i += 8)
          for (int k = 0; k < 8; ++k) acc[k] += p[i + static_cast<size_t>(k)];
        for (float a : acc) sums[static_cast<size_t>(t)] += a;
      });
    for (std::thread& w : workers) w.join();
    const double seconds = static_cast<double>(ggml_time_us() - start) / 1e6;
    best = std::max(best, static_cast<double>(data.size() * sizeof(float)) / seconds);
  }
  benchmark::DoNotOptimize(sums);
  return best;
}

// The process's resident-memory high-water mark starts again from what is resident now
// (Linux: writing 5 to clear_refs), so each run reports its own peak.
void reset_peak_memory() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double peak_rss_mib() {
  double kib = -1.0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
    std::fclose(f);
  }
  if (kib < 0.0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    kib = static_cast<double>(usage.ru_maxrss);
  }
  return kib / 1024.0;
}

// One session of the shared model at a thread count, freed with the bench that made it.
class BenchSession {
 public:
  BenchSession(transcribe_model* model, int32_t n_threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    if (transcribe_session_init(model, &sp, &session_) != TRANSCRIBE_OK) session_ = nullptr;
  }
  ~BenchSession() { transcribe_session_free(session_); }
  BenchSession(const BenchSession&) = delete;
  BenchSession& operator=(const BenchSession&) = delete;

  bool ok() const { return session_ != nullptr; }
  transcribe_session* get() const { return session_; }
  transcribe::whisper::WhisperSession& whisper() const {
    return *static_cast<transcribe::whisper::WhisperSession*>(session_);
  }

 private:
  transcribe_session* session_ = nullptr;
};

// The shared model and a session on it, or the row skipped saying which is missing.
bool ready(benchmark::State& state, const TinyShapedModel& shared, const BenchSession& session) {
  if (shared.model == nullptr) {
    state.SkipWithError("model not loaded");
    return false;
  }
  if (!session.ok()) {
    state.SkipWithError("session not created");
    return false;
  }
  return true;
}

// English, one greedy attempt per window: the figures are per pass.
struct GreedyEnglish {
  GreedyEnglish() {
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_step = 0.0f;
    transcribe_run_params_init(&params);
    params.language = "en";
    params.ext = &ext;
  }
  GreedyEnglish(const GreedyEnglish&) = delete;
  GreedyEnglish& operator=(const GreedyEnglish&) = delete;

  transcribe_whisper_run_ext ext;
  transcribe_run_params params;
};

// FNV-1a of the run's raw text (every token, timestamps included), printed as the row's
// label: equal labels before and after a change say the change kept the tokens.
std::string raw_text_hash(transcribe_session* session) {
  uint32_t h = 2166136261u;
  const char* text = transcribe_raw_text(session);
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 16777619u;
  }
  char label[32];
  std::snprintf(label, sizeof label, "text %08x", h);
  return label;
}

// Decoding passes of the last run and their mean time, graph building and CPU work included.
struct DecodeFigures {
  double tokens = 0.0;
  double per_token_ms = 0.0;
};

DecodeFigures decode_figures(const BenchSession& session) {
  const auto& perf = session.whisper().perf;
  DecodeFigures f;
  f.tokens = perf.step_compute.count + perf.prompt_compute.count;
  const double decode_us =
      static_cast<double>(perf.prompt_compute.us + perf.step_compute.us + perf.step_build.us +
                          perf.step_alloc.us + perf.step_cpu.us + perf.prompt_cpu.us);
  f.per_token_ms = f.tokens > 0 ? decode_us / 1000.0 / f.tokens : 0.0;
  return f;
}

void BM_WhisperTranscribe30s(benchmark::State& state) {
  reset_peak_memory();
  TinyShapedModel& shared = shared_model(static_cast<int>(state.range(0)), static_cast<int>(state.range(2)));
  const auto n_threads = static_cast<int32_t>(state.range(1));
  const BenchSession session(shared.model, n_threads);
  if (!ready(state, shared, session)) return;
  const GreedyEnglish run;

  double encode_ms = 0.0, rtf = 0.0, windows = 0.0;
  std::string text_hash;
  DecodeFigures decode;
  for (auto _ : state) {
    const int64_t start = ggml_time_us();
    const transcribe_status st = transcribe_run(session.get(), shared.audio.data(),
                                                static_cast<int32_t>(shared.audio.size()), &run.params);
    const double run_s = static_cast<double>(ggml_time_us() - start) / 1e6;
    if (st != TRANSCRIBE_OK) {
      state.SkipWithError(transcribe_status_string(st));
      break;
    }
    const auto& perf = session.whisper().perf;
    windows = perf.windows;
    encode_ms = perf.enc_compute.count ? perf.enc_compute.us / 1000.0 / perf.enc_compute.count : 0.0;
    decode = decode_figures(session);
    rtf = run_s / kAudioSeconds;
    text_hash = raw_text_hash(session.get());
  }
  state.counters["encoder_ms_per_window"] = encode_ms;
  state.counters["decode_ms_per_token"] = decode.per_token_ms;
  state.counters["rtf"] = rtf;
  state.counters["windows"] = windows;
  state.counters["tokens"] = decode.tokens;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["load_ms"] = shared.load_ms;
  const double floor_ms = decoder_weight_bytes(shared.model) / read_bandwidth(n_threads) * 1000.0;
  state.counters["decode_x_bandwidth_floor"] = floor_ms > 0.0 ? decode.per_token_ms / floor_ms : 0.0;
  state.counters["load_1min"] = load_average();
  state.counters["threads"] = n_threads;
  state.SetLabel(text_hash);
}

// Decoding alone: one window of 5 s of audio (encoded once, then up to 256 one-token steps),
// at thread counts from 1 to 8 and automatic (0; step_threads says what the run chose), for
// the cost of each step's small graph against its count.
void BM_WhisperDecode(benchmark::State& state) {
  TinyShapedModel& shared = shared_model(static_cast<int>(state.range(0)), static_cast<int>(state.range(2)));
  const BenchSession session(shared.model, static_cast<int32_t>(state.range(1)));
  if (!ready(state, shared, session)) return;
  const GreedyEnglish run;
  const std::vector<float> audio(shared.audio.begin(), shared.audio.begin() + 16000 * 5);
  const double running = runnable_tasks();
  double windows = 0.0;
  std::string text_hash;
  DecodeFigures decode;
  for (auto _ : state) {
    if (transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &run.params) !=
        TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      break;
    }
    windows = session.whisper().perf.windows;
    decode = decode_figures(session);
    text_hash = raw_text_hash(session.get());
  }
  state.counters["decode_ms_per_token"] = decode.per_token_ms;
  state.SetLabel(text_hash);
  state.counters["threads"] = static_cast<double>(state.range(1));
  state.counters["step_threads"] = session.whisper().step_threads;  // the automatic choice when 0
  state.counters["running_at_start"] = running;
  state.counters["windows"] = windows;
  state.counters["tokens"] = decode.tokens;
  state.counters["load_1min"] = load_average();
}

BENCHMARK(BM_WhisperDecode)
    ->ArgNames({"shape", "threads", "type"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8, 0}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One 30 s window through the encoder graph alone (3000 mel frames), repeated on one
// session: the figure the encoder's attention and kernels decide.
void BM_WhisperEncoder(benchmark::State& state) {
  TinyShapedModel& shared = shared_model(static_cast<int>(state.range(0)), static_cast<int>(state.range(2)));
  const BenchSession session(shared.model, static_cast<int32_t>(state.range(1)));
  if (!ready(state, shared, session)) return;
  auto& whisper = session.whisper();
  const auto& model = *static_cast<const transcribe::whisper::WhisperModel*>(shared.model);
  constexpr int32_t kFrames = 3000;
  const int32_t n_mels = model.hparams.num_mel_bins;
  std::vector<float> mel(static_cast<size_t>(n_mels) * kFrames);
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
  const double running = runnable_tasks();
  double total_s = 0.0;
  int runs = 0;
  for (auto _ : state) {
    int32_t T = 0;
    const int64_t start = ggml_time_us();
    if (whisper_encode(whisper, model, mel.data(), n_mels, kFrames, false, T) != TRANSCRIBE_OK) {
      state.SkipWithError("encoder failed");
      break;
    }
    total_s += static_cast<double>(ggml_time_us() - start) / 1e6;
    ++runs;
  }
  state.counters["encoder_s_per_window"] = runs > 0 ? total_s / runs : 0.0;
  state.counters["threads"] = static_cast<double>(state.range(1));
  state.counters["running_at_start"] = running;
  state.counters["load_1min"] = load_average();
}

BENCHMARK(BM_WhisperEncoder)
    ->ArgNames({"shape", "threads", "type"})
    ->ArgsProduct({{0, 1}, {1, 4, 8}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Model load alone, the file in the page cache: GGUF or the older format, the weights read
// into the model's own buffer in both, repeated; the model is freed outside the timing.
void BM_WhisperLoad(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const bool legacy = state.range(1) != 0;
  const int type = static_cast<int>(state.range(2));
  speech_test::TempDir dir;
  whisper_test::TinyWhisper m = whisper_test::tiny_shaped(shape);
  if (type > 0) m.matrix_type = kMatrixType[type];
  const std::string path = dir.file(legacy ? "model.bin" : "model.gguf");
  if (!(legacy ? whisper_test::write_legacy_bin(m, path) : whisper_test::write_gguf(m, path))) {
    state.SkipWithError("cannot write the model");
    return;
  }
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = TRANSCRIBE_BACKEND_CPU;
  for (auto _ : state) {
    transcribe_model* model = nullptr;
    const int64_t start = ggml_time_us();
    const transcribe_status st = transcribe_model_load_file(path.c_str(), &params, &model);
    state.SetIterationTime(static_cast<double>(ggml_time_us() - start) / 1e6);
    transcribe_model_free(model);
    if (st != TRANSCRIBE_OK) {
      state.SkipWithError(transcribe_status_string(st));
      break;
    }
  }
  state.counters["load_1min"] = load_average();
}

// legacy: 0 GGUF, 1 the older whisper format (F16 only).
BENCHMARK(BM_WhisperLoad)
    ->ArgNames({"shape", "legacy", "type"})
    ->ArgsProduct({{0, 1}, {0}, {0, 1}})
    ->ArgsProduct({{0, 1}, {1}, {0}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// type: 0 F16, 1 Q8_0, 2 Q6_K, 3 Q5_K, 4 Q4_K.
BENCHMARK(BM_WhisperTranscribe30s)
    ->ArgNames({"shape", "threads", "type"})
    ->ArgsProduct({{0, 1}, {1, 4, 8}, {0, 1}})
    ->ArgsProduct({{1}, {1, 4, 8}, {2, 3, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The app's own run settings (greedy with the temperature fallback, thresholds as the binding
// leaves them, language detection): 30 s in one session at 1, 4 and 8 threads and automatic.
// These random weights pass the fallback's checks at the first attempt; with `every_attempt`
// no attempt can pass (average log-probability limit above 0), so all six of the ladder run.
// prefills and step_graphs say how much decoding the run did.
void BM_WhisperWithFallback(benchmark::State& state) {
  TinyShapedModel& shared = shared_model(static_cast<int>(state.range(0)));
  const BenchSession session(shared.model, static_cast<int32_t>(state.range(1)));
  if (!ready(state, shared, session)) return;
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  if (state.range(2) != 0) {
    ext.avg_logprob_limit = 1.0f;
    ext.nospeech_prob_limit = 1.0f;
  }
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.ext = &ext;
  const double running = runnable_tasks();
  double run_s = 0.0;
  std::string text_hash;
  for (auto _ : state) {
    const int64_t start = ggml_time_us();
    if (transcribe_run(session.get(), shared.audio.data(), static_cast<int32_t>(shared.audio.size()),
                       &params) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      break;
    }
    run_s = static_cast<double>(ggml_time_us() - start) / 1e6;
    text_hash = raw_text_hash(session.get());
  }
  const auto& perf = session.whisper().perf;
  state.counters["run_s"] = run_s;
  state.counters["windows"] = perf.windows;
  state.counters["prefills"] = perf.prompt_compute.count;
  state.counters["step_graphs"] = perf.step_compute.count;
  state.counters["step_ms"] =
      perf.step_compute.count ? perf.step_compute.us / 1000.0 / perf.step_compute.count : 0.0;
  state.counters["encoder_ms"] = perf.enc_compute.us / 1000.0;
  state.counters["threads"] = static_cast<double>(state.range(1));
  state.counters["step_threads"] = session.whisper().step_threads;
  state.counters["running_at_start"] = running;
  state.counters["load_1min"] = load_average();
  state.SetLabel(text_hash);
}

BENCHMARK(BM_WhisperWithFallback)
    ->ArgNames({"shape", "threads", "every_attempt"})
    ->ArgsProduct({{0}, {1, 4, 8, 0}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A busy desktop: the same 10 s transcription (the app's automatic threads, or 4 asked for) in
// `copies` sessions at once (each on its own thread), beside `busy` programs that each keep a
// core busy (processes spinning until the copies end). Reported: the wall time of the slowest
// copy as a multiple of one copy alone, taken right before and right after on the same
// machine (their mean).
void BM_WhisperUnderLoad(benchmark::State& state) {
  TinyShapedModel& shared = shared_model();
  if (shared.model == nullptr) {
    state.SkipWithError("model not loaded");
    return;
  }
  const int copies = static_cast<int>(state.range(0));
  const int busy = static_cast<int>(state.range(1));
  const auto threads = static_cast<int32_t>(state.range(2));
  const std::vector<float> audio(shared.audio.begin(), shared.audio.begin() + 16000 * 10);
  auto transcribe_once = [&]() -> double {
    const BenchSession session(shared.model, threads);
    if (!session.ok()) return -1.0;
    const GreedyEnglish run;
    const int64_t start = ggml_time_us();
    const transcribe_status st =
        transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &run.params);
    const double seconds = static_cast<double>(ggml_time_us() - start) / 1e6;
    return st == TRANSCRIBE_OK ? seconds : -1.0;
  };
  const double alone_before = transcribe_once();
  double slowest = 0.0;
  for (auto _ : state) {
    std::vector<double> times(static_cast<size_t>(copies), 0.0);
    {
      const BusyPrograms spinners(busy);
      std::vector<std::thread> workers;
      for (int c = 0; c < copies; ++c)
        workers.emplace_back([&, c] { times[static_cast<size_t>(c)] = transcribe_once(); });
      for (std::thread& w : workers) w.join();
    }
    slowest = *std::max_element(times.begin(), times.end());
  }
  const double alone_after = transcribe_once();
  const double alone = (alone_before + alone_after) / 2.0;
  if (slowest < 0.0 || alone_before <= 0.0 || alone_after <= 0.0) state.SkipWithError("transcription failed");
  state.counters["alone_before_s"] = alone_before;
  state.counters["alone_after_s"] = alone_after;
  state.counters["slowest_s"] = slowest;
  state.counters["times_alone"] = alone > 0.0 ? slowest / alone : 0.0;
  state.counters["load_1min"] = load_average();
}

// The busy-desktop rows: 4 and 16 busy programs beside one transcription, two transcriptions
// at once (and four); threads 0 is the app's automatic choice.
BENCHMARK(BM_WhisperUnderLoad)
    ->ArgNames({"copies", "busy", "threads"})
    ->ArgsProduct({{1}, {4, 16}, {0, 4}})
    ->ArgsProduct({{2, 4}, {0}, {0, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
