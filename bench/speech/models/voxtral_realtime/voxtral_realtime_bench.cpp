// Voxtral realtime at an estimate of Voxtral-Mini-4B-Realtime-2602's geometry with random
// weights, transcribing 30 s of audio on the CPU: causal encoder 32 x 1280 (20 heads of 64,
// gated feed-forward 5120, window 750), projector stacking 4 frames into a 26-layer decoder
// of width 3072 (32 query and 8 key/value heads of 128, MLP 9216, 131072 tokens, tied head).
//
//   voxtral_realtime_bench q5_k|f16 THREADS [DIR]     (model file written into DIR, default /tmp)
//
// The file (about 2.9 GB in Q5_K, 8.5 GB in F16) is streamed to disk tensor by tensor, each
// tensor one random row repeated, only when the disk keeps 15 GB free besides it; it is
// loaded and deleted before the run, so that the peak resident memory is that of loading
// and transcribing. The decoder takes one step per audio token whatever it says, so the run
// is decoded step by step and stopped after kTokens steps: decode time per token is taken
// between the run's abort checks (one per step), and the real-time factor is that of the
// whole clip's (n_audio - prompt) steps. Prints encoder time, prefill time, decode time per
// token, real-time factor, peak memory, the encoder's achieved GFLOP/s and ggml's own
// matrix-product peak measured in the same process.
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/speech/kit/graph_measure.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral_realtime/graphs.h"
#include "speech/models/voxtral_realtime/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 131072;
constexpr int kTokens = 24;
constexpr double kKeepFreeBytes = 15e9;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

realtime_test::TinyRealtime real_geometry(int type) {
  realtime_test::TinyRealtime m;
  m.mels = 128;
  m.d = 1280;
  m.heads = 20;
  m.enc_head_dim = 64;
  m.ff = 5120;
  m.enc_layers = 32;
  m.enc_window = 750;
  m.downsample = 4;
  m.per_tok = 8;
  m.hidden = 3072;
  m.intermediate = 9216;
  m.dec_heads = 32;
  m.kv_heads = 8;
  m.head_dim = 128;
  m.dec_layers = 26;
  m.dec_window = 8192;
  m.max_positions = 131072;
  m.ada_hidden = 32;
  m.delay = 6;
  m.random_decoder = true;
  m.matrix_type = type;
  return m;
}

void real_keys(speech_test::GgufFixture& g) {
  g.set_u32("stt.voxtral_realtime.decoder.vocab_size", kVocabulary);
  g.set_u32("stt.frontend.n_fft", 400);
  g.set_u32("stt.frontend.win_length", 400);
  g.set_u32("stt.frontend.hop_length", 160);
  std::vector<std::string> pieces = realtime_test::vocabulary();
  std::vector<int32_t> types(kVocabulary, 1);
  for (int32_t t = 0; t <= realtime_test::kPad; ++t) types[static_cast<size_t>(t)] = 3;
  for (int i = static_cast<int>(pieces.size()); i < kVocabulary; ++i)
    pieces.push_back("w" + std::to_string(i));
  g.set_str_array("tokenizer.ggml.tokens", pieces);
  g.set_i32_array("tokenizer.ggml.token_type", types);
}

// One random row in the tensor's type, repeated over every row.
std::vector<unsigned char> row_bytes(const realtime_test::TensorSpec& t) {
  const int64_t n = t.ne[0];
  std::vector<float> v = t.values.empty() ? speech_test::seeded_floats(static_cast<size_t>(n), t.seed)
                                          : std::vector<float>(t.values.begin(), t.values.begin() + n);
  for (float& x : v) x *= t.values.empty() ? t.scale * 0.05f : 1.0f;
  const auto type = static_cast<ggml_type>(t.type);
  std::vector<unsigned char> out(ggml_row_size(type, n));
  ggml_quantize_chunk(type, v.data(), out.data(), 0, 1, n, nullptr);
  return out;
}

// The GGUF file written without holding the tensors: metadata first, then each tensor's rows
// at its aligned offset. Refused when the disk would keep less than 15 GB free.
bool write_model(const std::string& dir, const std::string& path, int type) {
  const realtime_test::TinyRealtime m = real_geometry(type);
  speech_test::GgufFixture g;
  realtime_test::write_keys(m, g);
  real_keys(g);
  std::vector<realtime_test::TensorSpec> specs = realtime_test::tensors(m);
  for (realtime_test::TensorSpec& s : specs) {
    if (s.name == "dec.token_embd.weight") s.ne[1] = kVocabulary;
    // K-quants need rows of whole 256-value blocks; the convolution kernels keep F16.
    if (type != GGML_TYPE_F16 && s.type == type && s.ne[0] % 256 != 0) s.type = GGML_TYPE_F16;
  }
  ggml_init_params params{ggml_tensor_overhead() * (specs.size() + 1), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  double bytes = 0;
  for (const realtime_test::TensorSpec& s : specs) {
    ggml_tensor* t =
        ggml_new_tensor(ctx, static_cast<ggml_type>(s.type), static_cast<int>(s.ne.size()), s.ne.data());
    ggml_set_name(t, s.name.c_str());
    gguf_add_tensor(g.context(), t);
    bytes += static_cast<double>(ggml_nbytes(t));
  }
  struct statvfs fs {};
  if (statvfs(dir.c_str(), &fs) != 0 ||
      static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) < bytes + kKeepFreeBytes) {
    std::fprintf(stderr, "voxtral_realtime bench: %.1f GB model would leave less than 15 GB free in %s\n",
                 bytes / 1e9, dir.c_str());
    ggml_free(ctx);
    return false;
  }
  bool ok = gguf_write_to_file(g.context(), path.c_str(), true);
  std::FILE* f = ok ? std::fopen(path.c_str(), "ab") : nullptr;
  ok = f != nullptr;
  const size_t alignment = gguf_get_alignment(g.context());
  for (size_t i = 0; ok && i < specs.size(); ++i) {
    const std::vector<unsigned char> row = row_bytes(specs[i]);
    const ggml_tensor* t = ggml_get_tensor(ctx, specs[i].name.c_str());
    for (int64_t r = 0; ok && r < ggml_nrows(t); ++r)
      ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    const size_t pad = GGML_PAD(ggml_nbytes(t), alignment) - ggml_nbytes(t);
    const std::vector<unsigned char> zeros(pad, 0);
    if (ok && pad > 0) ok = std::fwrite(zeros.data(), 1, pad, f) == pad;
  }
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  ggml_free(ctx);
  return ok;
}

// Times of the run's abort checks: one at the start, one before each decode step.
struct Checks {
  std::vector<std::chrono::steady_clock::time_point> at;
  int limit = 0;
};

bool check(void* user) {
  auto* c = static_cast<Checks*>(user);
  c->at.push_back(std::chrono::steady_clock::now());
  return static_cast<int>(c->at.size()) > c->limit;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string quant = argc > 1 ? argv[1] : "q5_k";
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  const ggml_type type = quant == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q5_K;
  transcribe_log_set(
      [](int32_t level, const char* text, void*) {
        if (level == TRANSCRIBE_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
      },
      nullptr);

  const std::string path = dir + "/voxtral-realtime-bench-" + std::to_string(getpid()) + ".gguf";
  const bool written = write_model(dir, path, type);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  const transcribe_status loaded =
      written ? transcribe_model_load_file(path.c_str(), &lp, &model) : TRANSCRIBE_ERR_GGUF_LOAD;
  std::remove(path.c_str());
  if (loaded != TRANSCRIBE_OK) {
    std::fprintf(stderr, "voxtral_realtime bench: cannot write or load %s (%d)\n", path.c_str(), loaded);
    return 1;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
  const std::vector<float> audio = realtime_test::test_audio(kAudioSeconds, 21);

  // Step by step: check 0 at the start, checks 1 .. kTokens + 1 before steps 1 .. kTokens + 1.
  Checks checks;
  checks.limit = 1 + kTokens;
  session->abort_callback = check;
  session->abort_user_data = &checks;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.arch_option = 0;
  const transcribe_status st = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
  if (st != TRANSCRIBE_ERR_ABORTED || static_cast<int>(checks.at.size()) != checks.limit + 1) {
    std::fprintf(stderr, "voxtral_realtime bench: run ended with %d after %zu checks\n", st,
                 checks.at.size());
    return 1;
  }
  const auto& m = *static_cast<const transcribe::voxtral_realtime::Model*>(model);
  const auto& hp = m.hparams;
  const double mel_s = static_cast<double>(session->frontend_us) / 1e6;
  const double encode_s = static_cast<double>(session->encode_us) / 1e6;
  const double prefill_s = seconds(checks.at[0], checks.at[1]) - mel_s - encode_s;
  const double per_token_s = seconds(checks.at[1], checks.at[static_cast<size_t>(kTokens) + 1]) / kTokens;
  const int64_t S = transcribe::voxtral_realtime::samples_per_token(hp);
  const int64_t n_audio = (static_cast<int64_t>(audio.size()) + S - 1) / S + 32 + hp.default_delay + 11;
  const int64_t steps = n_audio - (33 + hp.default_delay);
  const double total_s = mel_s + encode_s + prefill_s + static_cast<double>(steps) * per_token_s;

  const int32_t frames = static_cast<int32_t>(n_audio * hp.audio_length_per_tok);
  ggml_init_params gp{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  const double flops = speech_bench::graph_flops(
      transcribe::voxtral_realtime::build_encoder_graph(ctx, m.weights, hp, frames, true).graph);
  ggml_free(ctx);
  const double achieved = flops / encode_s / 1e9;
  // ggml's peak on a [1280, 5120] weight, the shape of the encoder's feed-forward products.
  const double peak = speech_bench::matmul_peak_gflops(type, threads, 1280, 5120, 512);
  std::printf(
      "family=voxtral_realtime quant=%s threads=%d encoder=%.2f s prefill=%.2f s (%d tokens) decode=%.1f "
      "ms/token "
      "rtf=%.3f (%lld steps) peak_rss=%.0f MiB encoder=%.0f GFLOP (%.1f GFLOP/s) ggml_matmul_peak=%.1f "
      "GFLOP/s "
      "ratio=%.2f\n",
      quant.c_str(), threads, encode_s, prefill_s, 33 + hp.default_delay, per_token_s * 1e3,
      total_s / kAudioSeconds, static_cast<long long>(steps), peak_rss_mib(), flops / 1e9, achieved, peak,
      achieved / peak);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
