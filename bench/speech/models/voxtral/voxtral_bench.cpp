// Voxtral at the real geometry of Voxtral-Mini-3B-2507 with random weights, transcribing 30 s
// of audio on the CPU: Whisper-style encoder 32 x 1280 (20 heads, feed-forward 5120, 1500
// positions), projector stacking 4 frames into a 30-layer decoder of width 3072 (32 query
// and 8 key/value heads of 128, MLP 8192, 131072 tokens).
//
//   voxtral_bench q5_k|f16 THREADS [DIR]     (model file written into DIR, default /tmp)
//
// The file (about 4 GB in Q5_K, 9.3 GB in F16) is streamed to disk tensor by tensor, each
// tensor one random row repeated, loaded, and deleted before the run, so that the peak
// resident memory is that of loading and transcribing. Random weights never end a
// transcript, so the run is stopped after kTokens generated tokens: decode time per token is
// taken between the run's abort checks, which it makes once per step, and the real-time
// factor is that of a 30 s utterance with a transcript of kTokens tokens. Prints encoder
// time, prompt prefill time, decode time per token, real-time factor, peak memory, the
// encoder's achieved GFLOP/s and ggml's own matrix-product peak measured in the same process.
#include <sys/resource.h>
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
#include "speech/models/voxtral/graphs.h"
#include "speech/models/voxtral/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/voxtral/voxtral_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 131072;
constexpr int kTokens = 32;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

voxtral_test::TinyVoxtral real_geometry(int type) {
  voxtral_test::TinyVoxtral m;
  m.mels = 128;
  m.d = 1280;
  m.heads = 20;
  m.ff = 5120;
  m.enc_layers = 32;
  m.source_positions = 1500;
  m.downsample = 4;
  m.hidden = 3072;
  m.intermediate = 8192;
  m.dec_heads = 32;
  m.kv_heads = 8;
  m.head_dim = 128;
  m.dec_layers = 30;
  m.max_positions = 131072;
  m.chunk_samples = 480000;
  m.random_decoder = true;
  m.matrix_type = type;
  return m;
}

void real_keys(speech_test::GgufFixture& g) {
  g.set_u32("stt.voxtral.decoder.vocab_size", kVocabulary);
  g.set_f32("stt.voxtral.decoder.rope_theta", 1e8f);
  g.set_u32("stt.frontend.n_fft", 400);
  g.set_u32("stt.frontend.win_length", 400);
  g.set_u32("stt.frontend.hop_length", 160);
  g.set_str("stt.frontend.window", "hann_periodic");
  g.set_str("stt.frontend.normalize", "global");
  g.set_u32("stt.frontend.nb_max_frames", 3000);
  std::vector<std::string> pieces = voxtral_test::vocabulary();
  std::vector<int32_t> types(kVocabulary, 1);
  for (int32_t t = 0; t <= voxtral_test::kAudio; ++t) types[static_cast<size_t>(t)] = 3;
  for (int i = static_cast<int>(pieces.size()); i < kVocabulary; ++i)
    pieces.push_back("w" + std::to_string(i));
  g.set_str_array("tokenizer.ggml.tokens", pieces);
  g.set_i32_array("tokenizer.ggml.token_type", types);
}

// One random row in the tensor's type, repeated over every row.
std::vector<unsigned char> row_bytes(const voxtral_test::TensorSpec& t) {
  const int64_t n = t.ne[0];
  std::vector<float> v = t.values.empty() ? speech_test::seeded_floats(static_cast<size_t>(n), t.seed)
                                          : std::vector<float>(t.values.begin(), t.values.begin() + n);
  for (float& x : v) x *= t.values.empty() ? t.scale * 0.05f : 1.0f;
  const auto type = static_cast<ggml_type>(t.type);
  std::vector<unsigned char> out(ggml_row_size(type, n));
  ggml_quantize_chunk(type, v.data(), out.data(), 0, 1, n, nullptr);
  return out;
}

// The GGUF file written without holding the tensors: metadata first, then each tensor's
// rows at its aligned offset.
bool write_model(const std::string& path, int type) {
  const voxtral_test::TinyVoxtral m = real_geometry(type);
  speech_test::GgufFixture g;
  voxtral_test::write_keys(m, g);
  real_keys(g);
  std::vector<voxtral_test::TensorSpec> specs = voxtral_test::tensors(m);
  for (voxtral_test::TensorSpec& s : specs) {
    if (s.name == "dec.token_embd.weight" || s.name == "dec.output.weight") s.ne[1] = kVocabulary;
    // K-quants need rows of whole 256-value blocks; the convolution kernels keep F16.
    if (type != GGML_TYPE_F16 && s.type == type && s.ne[0] % 256 != 0) s.type = GGML_TYPE_F16;
  }
  ggml_init_params params{ggml_tensor_overhead() * (specs.size() + 1), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  for (const voxtral_test::TensorSpec& s : specs) {
    ggml_tensor* t =
        ggml_new_tensor(ctx, static_cast<ggml_type>(s.type), static_cast<int>(s.ne.size()), s.ne.data());
    ggml_set_name(t, s.name.c_str());
    gguf_add_tensor(g.context(), t);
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

// Times of the run's abort checks: one before the front end, one before each encoder
// chunk, one before each decode step.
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

  const std::string path = dir + "/voxtral-bench-" + std::to_string(getpid()) + ".gguf";
  const bool written = write_model(path, type);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  const transcribe_status loaded =
      written ? transcribe_model_load_file(path.c_str(), &lp, &model) : TRANSCRIBE_ERR_GGUF_LOAD;
  std::remove(path.c_str());
  if (loaded != TRANSCRIBE_OK) {
    std::fprintf(stderr, "voxtral bench: cannot write or load %s (%d)\n", path.c_str(), loaded);
    return 1;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
  const std::vector<float> audio = voxtral_test::test_audio(kAudioSeconds, 21);

  // One chunk of 30 s: checks 0 (start), 1 (chunk), 2 .. kTokens + 1 (steps 1 .. kTokens).
  Checks checks;
  checks.limit = 2 + kTokens;
  session->abort_callback = check;
  session->abort_user_data = &checks;
  const auto start = std::chrono::steady_clock::now();
  const transcribe_status st =
      transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
  if (st != TRANSCRIBE_ERR_ABORTED || static_cast<int>(checks.at.size()) != checks.limit + 1) {
    std::fprintf(stderr, "voxtral bench: run ended with %d after %zu checks\n", st, checks.at.size());
    return 1;
  }
  const double encode_s = static_cast<double>(session->encode_us) / 1e6;
  const double prefill_s = seconds(checks.at[1], checks.at[2]) - encode_s;
  const double per_token_s = seconds(checks.at[2], checks.at[static_cast<size_t>(kTokens) + 2]) / kTokens;
  const double total_s = seconds(start, checks.at[2]) + kTokens * per_token_s;

  ggml_init_params gp{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  const auto& m = *static_cast<const transcribe::voxtral::VoxtralModel*>(model);
  const double flops = speech_bench::graph_flops(
      transcribe::voxtral::build_encoder_graph(ctx, m.weights, m.hparams, 3000, true).graph);
  ggml_free(ctx);
  const double achieved = flops / encode_s / 1e9;
  // ggml's peak on a [1280, 5120] weight, the shape of the encoder's feed-forward products.
  const double peak = speech_bench::matmul_peak_gflops(type, threads, 1280, 5120, 512);
  std::printf(
      "family=voxtral quant=%s threads=%d encoder=%.2f s prefill=%.2f s (380 tokens) decode=%.1f ms/token "
      "rtf=%.3f "
      "(%d tokens) peak_rss=%.0f MiB encoder=%.0f GFLOP (%.1f GFLOP/s) ggml_matmul_peak=%.1f GFLOP/s "
      "ratio=%.2f\n",
      quant.c_str(), threads, encode_s, prefill_s, per_token_s * 1e3, total_s / kAudioSeconds, kTokens,
      peak_rss_mib(), flops / 1e9, achieved, peak, achieved / peak);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
