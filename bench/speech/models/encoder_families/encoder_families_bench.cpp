// SenseVoice, GigaAM and MedASR models at the geometry of the catalog's SenseVoiceSmall,
// gigaam-v3-ctc, gigaam-v3-rnnt and medasr entries, with random weights, transcribing 30 s
// of audio on the CPU.
//
//   encoder_families_bench sensevoice|gigaam-ctc|gigaam-rnnt|medasr [q8_0|f16] [threads]
//
// One configuration per process, so that the peak resident memory is that run's (the
// fixture writer's copy of the weights included). Prints the model's load time (mean of
// five loads of the file in the page cache; every family reads the weights into memory of
// its own) beside that of a copy of the file whose tensors lie off the CPU kernels'
// alignment (read the same way, so the two should match), encoder time, decode time per
// encoder frame, real-time factor, peak memory, the GFLOP of the graphs the encoder
// builds for that input (counted on its nodes) and their rate as a ratio of
// ggml's own matrix-product peak measured in the same process. The fixtures' vocabularies
// are a dozen tokens, so the output layers are far smaller than the real ones.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/graph_measure.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/gigaam/encoder_graph.h"
#include "speech/models/gigaam/model.h"
#include "speech/models/gigaam/session.h"
#include "speech/models/medasr/encoder_graph.h"
#include "speech/models/medasr/model.h"
#include "speech/models/medasr/session.h"
#include "speech/models/sensevoice/encoder_graph.h"
#include "speech/models/sensevoice/model.h"
#include "speech/models/sensevoice/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/gigaam/gigaam_fixture.h"
#include "tests/speech/models/medasr/medasr_fixture.h"
#include "tests/speech/models/sensevoice/sensevoice_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;

// The encoder's linear-layer matrices (2-D, rows a multiple of the block) in the bench's
// type; vectors, norms, convolution kernels, front-end tables and the small heads stay F32.
std::function<void(speech_test::GgufFixture&)> retype(ggml_type type, bool misaligned) {
  return [type, misaligned](speech_test::GgufFixture& g) {
    if (misaligned) g.misalign_tensor_data();
    g.retype_f32_tensors([type](const std::string& name, const std::vector<int64_t>& ne) {
      const bool encoder = name.rfind("enc.", 0) == 0;
      const bool matrix = encoder && ne.size() == 2 && ne[0] >= 64 && ne[1] >= 64;
      return matrix && ne[0] % ggml_blck_size(type) == 0 ? static_cast<int>(type) : GGML_TYPE_F32;
    });
  };
}

bool write_model(const std::string& family, ggml_type type, const std::string& path,
                 bool misaligned = false) {
  if (family == "sensevoice") {
    sensevoice_test::TinySenseVoice m;  // SenseVoiceSmall: 50 + 20 SAN-M blocks of 512
    m.n_blocks = 50;
    m.tp_blocks = 20;
    m.d_model = 512;
    m.n_heads = 4;
    m.d_ff = 2048;
    m.kernel = 11;
    m.num_mels = 80;
    m.lfr_m = 7;
    m.lfr_n = 6;
    return sensevoice_test::write_gguf(m, path, retype(type, misaligned));
  }
  if (family == "gigaam-ctc" || family == "gigaam-rnnt") {
    gigaam_test::TinyGigaam m;  // GigaAM v3: 16 conformer layers of 768, rotary attention
    m.ctc = family == "gigaam-ctc";
    m.n_layers = 16;
    m.d_model = 768;
    m.n_heads = 16;
    m.d_ff = 3072;
    m.conv_kernel = 5;
    m.subs_kernel = 5;
    m.num_mels = 64;
    m.n_fft = 320;
    m.win_length = 320;
    m.hop_length = 160;
    m.pred_hidden = 320;
    m.joint_hidden = 320;
    return gigaam_test::write_gguf(m, path, retype(type, misaligned));
  }
  if (family == "medasr") {
    medasr_test::TinyMedAsr m;  // MedASR: 17 conformer layers of 512
    m.n_layers = 17;
    m.hidden = 512;
    m.n_heads = 8;
    m.intermediate = 2048;
    m.conv_kernel = 32;
    m.sub_kernel = 3;
    m.sub_channels = 128;
    m.num_mels = 128;
    m.n_fft = 512;
    m.win_length = 400;
    m.hop_length = 160;
    m.max_pos_emb = 4096;
    return medasr_test::write_gguf(m, path, retype(type, misaligned));
  }
  return false;
}

// The encoder's FLOPs for the session's last input, counted on the graph the family builds.
double encoder_flops(const std::string& family, const transcribe_model* model,
                     const transcribe_session* session) {
  ggml_init_params gp{256u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  double flops = 0.0;
  if (family == "sensevoice") {
    const auto& m = *static_cast<const transcribe::sensevoice::SenseVoiceModel*>(model);
    const auto& s = *static_cast<const transcribe::sensevoice::SenseVoiceSession*>(session);
    const int frames = static_cast<int>(s.features.size() / static_cast<size_t>(m.hparams.d_input));
    flops = speech_bench::graph_flops(
        transcribe::sensevoice::sensevoice_encoder_graph(ctx, m.weights, m.hparams, frames, 1, false).graph);
  } else if (family == "medasr") {
    const auto& m = *static_cast<const transcribe::medasr::MedAsrModel*>(model);
    const auto& s = *static_cast<const transcribe::medasr::MedAsrSession*>(session);
    const int frames = static_cast<int>(s.features.size() / static_cast<size_t>(m.hparams.num_mels));
    flops = speech_bench::graph_flops(
        transcribe::medasr::medasr_build_encoder(ctx, m.tensors, m.hparams, frames, m.backend_name, 1, false)
            .graph);
  } else {
    const auto& m = *static_cast<const transcribe::gigaam::GigaamModel*>(model);
    const auto& s = *static_cast<const transcribe::gigaam::GigaamSession*>(session);
    const int frames = static_cast<int>(s.features.size() / static_cast<size_t>(m.hparams.num_mels));
    flops = speech_bench::graph_flops(
        transcribe::gigaam::gigaam_build_encoder(ctx, m.tensors, m.hparams, frames, m.backend_name, 1, false)
            .graph);
  }
  ggml_free(ctx);
  return flops;
}

// Mean of five loads of `path` (in the page cache after the first read), freed untimed.
double mean_load_ms(const std::string& path, const transcribe_model_load_params& lp) {
  constexpr int kLoads = 5;
  double total = 0.0;
  for (int i = 0; i < kLoads; ++i) {
    transcribe_model* model = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const transcribe_status st = transcribe_model_load_file(path.c_str(), &lp, &model);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    transcribe_model_free(model);
    if (st != TRANSCRIBE_OK) return -1.0;
  }
  return total / kLoads;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string family = argc > 1 ? argv[1] : "sensevoice";
  const std::string quant = argc > 2 ? argv[2] : "q8_0";
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const ggml_type type = quant == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
  speech_bench::log_warnings_and_errors();

  speech_test::TempDir dir;
  const std::string path = dir.file(family + "-shaped.gguf");
  if (!write_model(family, type, path)) {
    std::fprintf(stderr, "encoder families bench: cannot write a %s model to %s\n", family.c_str(),
                 path.c_str());
    return 1;
  }
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  const double load_ms = mean_load_ms(path, lp);
  double copied_load_ms = -1.0;
  {
    const std::string copied = dir.file(family + "-copied.gguf");
    if (write_model(family, type, copied, true)) copied_load_ms = mean_load_ms(copied, lp);
    std::remove(copied.c_str());
  }
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_OK) {
    std::fprintf(stderr, "encoder families bench: cannot load %s\n", path.c_str());
    return 1;
  }
  transcribe_session* session = speech_bench::open_session(model, threads);
  if (session == nullptr) {
    std::fprintf(stderr, "encoder families bench: no session\n");
    return 1;
  }
  const std::vector<float> audio = sensevoice_test::test_audio(kAudioSeconds, 21);

  // One warm-up run, then the best of the timed ones (ENCODER_BENCH_RUNS, default 2).
  speech_bench::BestRun best;
  if (!speech_bench::best_of_runs("encoder families", session, audio,
                                  speech_bench::timed_runs("ENCODER_BENCH_RUNS"), best))
    return 1;
  const double best_total = best.seconds;
  const int64_t encode_us = best.encode_us, decode_us = best.decode_us;
  const double flops = encoder_flops(family, model, session);
  const double enc_s = static_cast<double>(encode_us) / 1e6;
  const double achieved = enc_s > 0.0 ? flops / enc_s / 1e9 : 0.0;
  const double peak = speech_bench::matmul_peak_gflops(type, threads, 4096, 4096, 512);
  const double frames = kAudioSeconds * 1000.0 / 40.0;  // encoder frames of 40 ms (60 ms for SenseVoice)
  std::printf(
      "family=%s quant=%s threads=%d model_load=%.1f ms (copied %.1f ms) encoder=%.3f s decode=%.2f ms (%.3f "
      "ms per 40 ms of audio) rtf=%.4f "
      "peak_rss=%.0f MiB encoder=%.1f GFLOP (%.1f GFLOP/s) ggml_matmul_peak=%.1f GFLOP/s ratio=%.2f "
      "load=%.1f\n",
      family.c_str(), quant.c_str(), threads, load_ms, copied_load_ms, enc_s,
      static_cast<double>(decode_us) / 1000.0, static_cast<double>(decode_us) / 1000.0 / frames,
      best_total / kAudioSeconds, speech_bench::peak_rss_mib(), flops / 1e9, achieved, peak,
      peak > 0.0 ? achieved / peak : 0.0, speech_bench::load_average());
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
