// The attention encoder-decoder families at real geometry with random weights,
// transcribing 30 s of audio on the CPU:
//   canary: canary-180m-flash's shape (FastConformer 17 x 512, 8 heads, feed-forward 2048,
//           kernel 9, 256 subsampling channels; projection to a 4-layer decoder of width
//           1024, 16 heads, feed-forward 4096, 16384 tokens);
//   cohere: cohere-transcribe-03-2026's shape (conformer 48 x 1280, 16 heads, feed-forward
//           5120, kernel 9, 256 channels; projection to an 8-layer decoder of width 1024,
//           8 heads, inner 4096, 16384 tokens).
//
//   encdec_bench canary|cohere q8_0|f16 THREADS     (ENCDEC_BENCH_RUNS timed runs, default 1)
//
// One configuration per process, so that the peak resident memory is that run's. Random
// decoders rarely reach the end of text, so a run decodes its whole budget: the decode
// figure is per generated token. Prints encoder time, decode time per token, real-time
// factor, peak memory, the encoder's achieved GFLOP/s and ggml's own matrix-product peak
// measured in the same process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/graph_measure.h"
#include "bench/speech/kit/streamed_gguf.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary/graphs.h"
#include "speech/models/canary/model.h"
#include "speech/models/cohere/graphs.h"
#include "speech/models/cohere/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/canary/canary_fixture.h"
#include "tests/speech/models/cohere/cohere_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 16384;

// A family at its real model's geometry: the encoder, its layer count, and the decoder's
// width, heads, feed-forward width, layers and positions.
struct Geometry {
  speech_bench::ConformerGeometry encoder;
  int32_t enc_layers = 0, dec_d = 0, dec_heads = 0, dec_ff = 0, dec_layers = 0, positions = 0;
};

constexpr Geometry kCanaryShape{{256, 512, 8, 2048, 9}, 17, 1024, 16, 4096, 4, 1024};
constexpr Geometry kCohereShape{{256, 1280, 16, 5120, 9}, 48, 1024, 8, 4096, 8, 1024};

// The fixture at `g` with a random decoder of matrices of `type`; `ff` and `positions` are the
// fields the fixture names its decoder's feed-forward width and positions by.
template <class Tiny>
Tiny shaped(const Geometry& g, int type, int32_t Tiny::*ff, int32_t Tiny::*positions) {
  Tiny m;
  speech_bench::set_conformer_geometry(m, g.encoder);
  std::tie(m.enc_layers, m.dec_d, m.dec_heads, m.*ff, m.dec_layers, m.*positions) =
      std::tie(g.enc_layers, g.dec_d, g.dec_heads, g.dec_ff, g.dec_layers, g.positions);
  m.random_decoder = true;
  m.matrix_type = type;
  return m;
}

// The fixtures' tiny vocabularies grown to the real size with plain word pieces.
void grow_vocabulary(speech_test::GgufFixture& g, std::vector<std::string> pieces, int special_end) {
  speech_bench::grow_vocabulary(g, std::move(pieces), special_end, kVocabulary, "\u2581");
}

// The same for the tensors: each named one's extent `axis` is the vocabulary.
void grow_vocabulary_tensors(std::vector<speech_test::TensorSpec>& t,
                             std::initializer_list<std::pair<const char*, int>> extents) {
  for (speech_test::TensorSpec& s : t)
    for (const auto& [name, axis] : extents)
      if (s.name == name) s.ne[axis] = kVocabulary;
}

bool write_canary(const std::string& path, int type) {
  using canary_test::TinyCanary;
  const auto m = shaped<TinyCanary>(kCanaryShape, type, &TinyCanary::dec_ff, &TinyCanary::max_position);
  return canary_test::write_gguf(
      m, path,
      [](speech_test::GgufFixture& g) {
        g.set_u32("stt.canary.decoder.vocab_size", kVocabulary);
        grow_vocabulary(g, canary_test::vocabulary(), canary_test::kVocab);
      },
      [](std::vector<speech_test::TensorSpec>& t) {
        grow_vocabulary_tensors(
            t, {{"dec.embed.token.weight", 1}, {"dec.head.weight", 1}, {"dec.head.bias", 0}});
      });
}

bool write_cohere(const std::string& path, int type) {
  using cohere_test::TinyCohere;
  const auto m = shaped<TinyCohere>(kCohereShape, type, &TinyCohere::dec_inner, &TinyCohere::max_seq_len);
  return cohere_test::write_gguf(
      m, path,
      [](speech_test::GgufFixture& g) { grow_vocabulary(g, cohere_test::vocabulary(), cohere_test::kVocab); },
      [](std::vector<speech_test::TensorSpec>& t) {
        grow_vocabulary_tensors(t, {{"dec.embed.token.weight", 1}, {"head.bias", 0}});
      });
}

template <class Model>
const transcribe::MelFrontend* frontend_of(const transcribe_model* model) {
  return &*static_cast<const Model*>(model)->frontend;
}

// The encoder graph the model runs on these frames, for its FLOPs.
template <class Model, auto Build>
double encoder_flops(const transcribe_model* model, int frames) {
  const auto& m = *static_cast<const Model*>(model);
  ggml_init_params gp{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  ggml_cgraph* graph = Build(ctx, m.weights, m.hparams, frames, 43, true, m.backend_name.c_str()).graph;
  const double flops = speech_bench::graph_flops(graph);
  ggml_free(ctx);
  return flops;
}

// What the bench runs of a family.
struct Family {
  const Geometry* shape;
  bool (*write)(const std::string& path, int type);
  const transcribe::MelFrontend* (*frontend)(const transcribe_model* model);
  double (*encoder_flops)(const transcribe_model* model, int frames);
};

constexpr Family kCanary{
    &kCanaryShape, write_canary, frontend_of<transcribe::canary::CanaryModel>,
    encoder_flops<transcribe::canary::CanaryModel, transcribe::canary::build_encoder_graph>};
constexpr Family kCohere{
    &kCohereShape, write_cohere, frontend_of<transcribe::cohere::CohereModel>,
    encoder_flops<transcribe::cohere::CohereModel, transcribe::cohere::build_encoder_graph>};

}  // namespace

int main(int argc, char** argv) {
  const std::string family = argc > 1 ? argv[1] : "canary";
  const std::string quant = argc > 2 ? argv[2] : "q8_0";
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const ggml_type type = quant == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
  const Family& f = family == "cohere" ? kCohere : kCanary;
  speech_bench::log_errors_and_threads();

  speech_test::TempDir dir;
  const std::string path = dir.file(family + "-shaped.gguf");
  transcribe_model* model = nullptr;
  transcribe_session* session = speech_bench::open_written_model(
      "encdec", path, [&] { return f.write(path, type); }, false, threads, &model);
  if (session == nullptr) return 1;
  const std::vector<float> audio = canary_test::test_audio(kAudioSeconds, 21);

  const int runs = speech_bench::timed_runs("ENCDEC_BENCH_RUNS", 1);
  double best_total = 1e30;
  int64_t encode_us = 0, decode_us = 0;
  size_t tokens = 0;
  for (int i = 0; i < runs; ++i) {
    transcribe_status st = TRANSCRIBE_OK;
    const double total = speech_bench::timed_run("encdec", session, audio, st);
    if (total < 0.0) return 1;
    if (total < best_total) {
      best_total = total;
      encode_us = session->encode_us;
      decode_us = session->decode_us;
      // One token per piece of the raw text, which the random vocabulary writes as "▁wN".
      const std::string raw = transcribe_raw_text(session);
      tokens = static_cast<size_t>(std::count(raw.begin(), raw.end(), ' '));
    }
  }

  std::vector<float> mel;
  int n_mels = 0, n_frames = 0;
  f.frontend(model)->compute(audio.data(), audio.size(), mel, n_mels, n_frames, 0);
  const double flops = f.encoder_flops(model, n_frames);
  const double enc_s = static_cast<double>(encode_us) / 1e6;
  const double achieved = flops / enc_s / 1e9;
  // ggml's peak on a [width, 4 width] weight, the shape of the encoder's feed-forward products.
  const int64_t width = f.shape->encoder.width;
  const double peak = speech_bench::matmul_peak_gflops(type, threads, width, 4 * width, 512);
  std::printf(
      "family=%s quant=%s threads=%d encoder=%.3f s decode=%.3f s (%.2f ms/token over %zu tokens) rtf=%.4f "
      "peak_rss=%.0f MiB encoder=%.1f GFLOP (%.1f GFLOP/s) ggml_matmul_peak=%.1f GFLOP/s ratio=%.2f\n",
      family.c_str(), quant.c_str(), threads, enc_s, static_cast<double>(decode_us) / 1e6,
      tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / static_cast<double>(tokens) : 0.0, tokens,
      best_total / kAudioSeconds, speech_bench::peak_rss_mib(), flops / 1e9, achieved, peak, achieved / peak);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
