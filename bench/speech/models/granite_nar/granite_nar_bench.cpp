// Granite NAR at an estimate of granite-speech-4.1-2b-nar's geometry with random weights,
// transcribing 30 s of audio on the CPU: a 16-layer conformer encoder of width 1024 (8 heads
// of 128, feed-forward x4, depthwise kernel 15, blocks of 200 frames) with a BPE head over
// the decoder's 100352 tokens, a 2-layer window projector (15 frames into 3 tokens, 4
// captured layers), and a 40-layer bidirectional decoder of width 2048 (16 query and 4
// key/value heads of 128, MLP 4096). About 2.2 billion parameters.
//
//   granite_nar_bench q5_k|f16 THREADS [DIR]     (model file written into DIR, default /tmp)
//
// The file (about 1.6 GB in Q5_K, 4.3 GB in F16) is streamed to disk tensor by tensor, each
// tensor one random row repeated, loaded, and deleted before the run, so that the peak
// resident memory is that of loading and transcribing. Repeated rows make every window's
// CTC choice the same, so the run's own hypothesis is one token; the decoder pass is then
// timed again on the session's audio embeddings with a transcript-like slot count (one token
// per pooling window, about 6 a second), and the real-time factor uses that pass. Prints the
// front-end, encoder and decoder times, the real-time factor, peak memory, the encoder's
// achieved GFLOP/s and ggml's own matrix-product peak measured in the same process.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/speech/kit/graph_measure.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/granite_nar/decoding.h"
#include "speech/models/granite_nar/graphs.h"
#include "speech/models/granite_nar/model.h"
#include "speech/models/granite_nar/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/granite_nar/granite_nar_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 100352;
constexpr int kPoolWindow = 8;  // 1500 encoder frames: 188 windows, about 6 tokens a second

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

granite_nar_test::TinyGraniteNar real_geometry(int type) {
  granite_nar_test::TinyGraniteNar m;
  m.mels = 80;
  m.enc_hidden = 1024;
  m.enc_heads = 8;
  m.enc_head_dim = 128;
  m.char_classes = 348;
  m.bpe_classes = kVocabulary + 1;
  m.bpe_window = kPoolWindow;
  m.ff_mult = 4;
  m.conv_kernel = 15;
  m.conv_expansion = 2;
  m.max_pos = 512;
  m.context = 200;
  m.enc_layers = 16;
  m.layer_indices = {4, 8, 12, -1};
  m.prj_hidden = 1024;
  m.prj_heads = 16;
  m.prj_mlp_ratio = 4;
  m.prj_layers = 2;
  m.block_size = 15;
  m.downsample = 5;
  m.hidden = 2048;
  m.intermediate = 4096;
  m.dec_heads = 16;
  m.kv_heads = 4;
  m.head_dim = 128;
  m.dec_layers = 40;
  m.max_positions = 4096;
  m.embedding_multiplier = 12.0f;
  m.logits_scaling = 8.0f;
  m.attention_multiplier = 0.0078125f;
  m.residual_multiplier = 0.22f;
  m.matrix_type = type;
  return m;
}

void real_keys(speech_test::GgufFixture& g) {
  g.set_u32("stt.granite_nar.text.vocab_size", kVocabulary);
  g.set_u32("stt.frontend.n_fft", 512);
  g.set_u32("stt.frontend.win_length", 400);
  g.set_u32("stt.frontend.hop_length", 160);
  std::vector<std::string> pieces = granite_nar_test::vocabulary();
  std::vector<int32_t> types(kVocabulary, 1);
  for (int32_t t = 0; t <= granite_nar_test::kPad; ++t) types[static_cast<size_t>(t)] = 3;
  for (int i = static_cast<int>(pieces.size()); i < kVocabulary; ++i)
    pieces.push_back("w" + std::to_string(i));
  g.set_str_array("tokenizer.ggml.tokens", pieces);
  g.set_i32_array("tokenizer.ggml.token_type", types);
}

// One random row in the tensor's type, repeated over every row.
std::vector<unsigned char> row_bytes(const granite_nar_test::TensorSpec& t) {
  const int64_t n = t.ne[0];
  std::vector<float> v = speech_test::seeded_floats(static_cast<size_t>(n), t.seed + 1);
  for (float& x : v) x *= t.values.empty() ? t.scale * 0.05f : 1.0f;
  if (!t.values.empty()) v.assign(t.values.begin(), t.values.begin() + n);
  const auto type = static_cast<ggml_type>(t.type);
  std::vector<unsigned char> out(ggml_row_size(type, n));
  ggml_quantize_chunk(type, v.data(), out.data(), 0, 1, n, nullptr);
  return out;
}

bool write_model(const std::string& path, int type) {
  const granite_nar_test::TinyGraniteNar m = real_geometry(type);
  speech_test::GgufFixture g;
  granite_nar_test::write_keys(m, g);
  real_keys(g);
  std::vector<granite_nar_test::TensorSpec> specs = granite_nar_test::tensors(m);
  for (granite_nar_test::TensorSpec& s : specs) {
    if (s.name == "dec.token_embd.weight") s.ne[1] = kVocabulary;
    // K-quants need rows of whole 256-value blocks.
    if (type != GGML_TYPE_F16 && s.type == type && s.ne[0] % 256 != 0) s.type = GGML_TYPE_F16;
  }
  ggml_init_params params{ggml_tensor_overhead() * (specs.size() + 1), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  for (const granite_nar_test::TensorSpec& s : specs) {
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
    const ggml_tensor* t = ggml_get_tensor(ctx, specs[i].name.c_str());
    const std::vector<unsigned char> row = row_bytes(specs[i]);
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

// Seconds of one decoder pass over the audio embeddings and the slots, on a CPU backend.
double time_decoder(const transcribe::granite_nar::GraniteNarModel& m, const std::vector<float>& audio,
                    int32_t n_audio, const std::vector<int32_t>& slots, int threads) {
  ggml_init_params gp{128u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  const int32_t n_text = static_cast<int32_t>(slots.size());
  const transcribe::granite_nar::GraniteNarDecoderOutputs g =
      transcribe::granite_nar::build_decoder_graph(ctx, m.weights, m.hparams, n_audio, n_text);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  double seconds = -1.0;
  if (g.graph != nullptr && ggml_gallocr_alloc_graph(alloc, g.graph)) {
    ggml_backend_tensor_set(g.audio_in, audio.data(), 0,
                            static_cast<size_t>(n_audio) * m.hparams.dec_hidden * sizeof(float));
    ggml_backend_tensor_set(g.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
    std::vector<int32_t> positions(static_cast<size_t>(g.n_total));
    for (int32_t i = 0; i < g.n_total; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const auto start = std::chrono::steady_clock::now();
    if (ggml_backend_graph_compute(cpu, g.graph) == GGML_STATUS_SUCCESS)
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ggml_gallocr_free(alloc);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return seconds;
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

  const std::string path = dir + "/granite-nar-bench-" + std::to_string(getpid()) + ".gguf";
  const bool written = write_model(path, type);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  const transcribe_status loaded =
      written ? transcribe_model_load_file(path.c_str(), &lp, &model) : TRANSCRIBE_ERR_GGUF_LOAD;
  std::remove(path.c_str());
  if (loaded != TRANSCRIBE_OK) {
    std::fprintf(stderr, "granite_nar bench: cannot write or load %s (%d)\n", path.c_str(), loaded);
    return 1;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
  const std::vector<float> audio = granite_nar_test::test_audio(kAudioSeconds, 21);

  const auto start = std::chrono::steady_clock::now();
  const transcribe_status st =
      transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
  const double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (st != TRANSCRIBE_OK) {
    std::fprintf(stderr, "granite_nar bench: run ended with %d\n", st);
    return 1;
  }
  const auto& s = *static_cast<const transcribe::granite_nar::GraniteNarSession*>(session);
  const auto& m = *static_cast<const transcribe::granite_nar::GraniteNarModel*>(model);
  const double encode_s = static_cast<double>(s.encode_us) / 1e6;
  const double decode_s = static_cast<double>(s.decode_us) / 1e6;
  // The decoder pass again with one hypothesis token per pooling window.
  const int32_t windows = (s.n_frames + kPoolWindow - 1) / kPoolWindow;
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < windows; ++i) ids.push_back(100 + i);
  std::vector<int32_t> slot_ids;
  transcribe::granite_nar::make_text_slots(ids, m.hparams.eos_id, slot_ids);
  const double slots_s = time_decoder(m, s.audio_embd, s.n_audio, slot_ids, threads);

  ggml_init_params gp{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  const double flops = speech_bench::graph_flops(
      transcribe::granite_nar::build_encoder_graph(ctx, m.weights, m.hparams, s.n_frames).graph);
  ggml_free(ctx);
  const double achieved = flops / encode_s / 1e9;
  // ggml's peak on a [1024, 4096] weight, the shape of the encoder's feed-forward products.
  const double peak = speech_bench::matmul_peak_gflops(type, threads, 1024, 4096, 512);
  std::printf(
      "family=granite_nar quant=%s threads=%d frontend=%.2f s encoder=%.2f s decoder=%.2f s (%d audio + %zu "
      "slots) "
      "rtf=%.3f peak_rss=%.0f MiB encoder=%.0f GFLOP (%.1f GFLOP/s) ggml_matmul_peak=%.1f GFLOP/s "
      "ratio=%.2f\n",
      quant.c_str(), threads, static_cast<double>(s.frontend_us) / 1e6, encode_s, slots_s, s.n_audio,
      slot_ids.size(), (total_s - decode_s + slots_s) / kAudioSeconds, peak_rss_mib(), flops / 1e9, achieved,
      peak, achieved / peak);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
