// Granite at the geometry of a 2B granite speech model with random weights, transcribing 30 s
// of audio on the CPU: conformer encoder 16 x 1024 (8 heads of 128, feed-forward 4096, kernel
// 15, blocks of 200 frames) over 160-wide stacked log-mel rows, a 2-layer query transformer
// of width 1024 turning every 15 encoder frames into 3 embeddings, and a 40-layer decoder of
// width 2048 (32 query and 8 key/value heads of 64, MLP 8192, 100352 tokens).
//
//   granite_bench q5_k|f16 THREADS [DIR]     (model file written into DIR, default /tmp)
//
// The file (about 1.9 GB in Q5_K, 5.3 GB in F16) is streamed to disk tensor by tensor, each
// tensor one random row repeated, loaded, and deleted before the run, so that the peak
// resident memory is that of loading and transcribing. Random weights never end a transcript,
// so the stages of a run are timed one by one on the session: front end, encoder and
// projector, the prompt's prefill, then kTokens decode steps on one step graph. The
// real-time factor is that of a 30 s utterance with a transcript of kTokens tokens. Prints
// those times, peak memory, the encoder's achieved GFLOP/s and ggml's own matrix-product peak
// measured in the same process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/encoder_rate.h"
#include "bench/speech/kit/granite_geometry.h"
#include "bench/speech/kit/graph_measure.h"
#include "bench/speech/kit/streamed_gguf.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/causal_lm.h"
#include "speech/core/granite_conformer.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/granite/graphs.h"
#include "speech/models/granite/model.h"
#include "speech/models/granite/prompt.h"
#include "speech/models/granite/run.h"
#include "speech/models/granite/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/granite/granite_fixture.h"

namespace {

namespace gr = transcribe::granite;
using Clock = std::chrono::steady_clock;

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 100352;
constexpr int kTokens = 32;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

granite_test::TinyGranite real_geometry() {
  granite_test::TinyGranite m;
  speech_bench::set_granite_encoder_geometry(m);
  m.ctc_classes = 348;
  m.max_pos_emb = 512;
  m.context_size = 200;
  m.cat_layers = {};
  m.proj_layers = 2;
  m.proj_hidden = 1024;
  m.proj_intermediate = 4096;
  m.proj_heads = 16;
  m.window = 15;
  speech_bench::set_granite_scales(m, {12.0f, 0.015625f, 0.22f, 8.0f});
  speech_bench::set_decoder_geometry(m, {2048, 8192, 32, 8, 64, 40, 4096});
  m.random_decoder = true;
  return m;
}

bool write_model(const std::string& path, int type) {
  return speech_bench::write_real_geometry(
      path, real_geometry(), type,
      {"stt.granite.decoder.vocab_size", granite_test::vocabulary(), granite_test::kEor + 1, kVocabulary},
      {"dec.token_embd.weight", "dec.output.weight"},
      [](speech_test::GgufFixture& g) { speech_bench::set_frame_keys(g, 512); });
}

int fail(const char* what) {
  std::fprintf(stderr, "granite bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const speech_bench::BenchArgs args = speech_bench::parse_args(argc, argv, "q5_k");
  const std::string& quant = args.quant;
  const int threads = args.threads;
  const ggml_type type = quant == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q5_K;
  speech_bench::log_errors_and_threads();

  const std::string path = speech_bench::bench_model_path(args.dir, "granite");
  transcribe_model* model = nullptr;
  if (speech_bench::load_then_remove(path, write_model(path, type), &model) != TRANSCRIBE_OK)
    return fail("cannot write or load the model file");
  transcribe_session* session = speech_bench::open_session(model, threads);
  if (session == nullptr) return fail("no session");
  auto& s = *static_cast<gr::GraniteSession*>(session);
  const auto& m = *static_cast<const gr::GraniteModel*>(model);
  const std::vector<float> audio = granite_test::test_audio(kAudioSeconds, 21);

  // Front end, then encoder and projector, as a run does them.
  auto t = Clock::now();
  int32_t rows = 0;
  if (transcribe::granite_conformer::mel_stack_pairs(*m.frontend, audio.data(),
                                                     static_cast<int32_t>(audio.size()), threads, "granite",
                                                     s.features, rows) != TRANSCRIBE_OK)
    return fail("front end failed");
  const double frontend_s = since(t);
  const gr::EncodeMessages messages = {"encoder context", "encoder graph", "projector context",
                                       "projector graph"};
  int64_t encode_us = 0;
  if (gr::encode_audio(s, m, s.features.data(), rows, messages, s.audio_embd, s.n_audio, encode_us) !=
      TRANSCRIBE_OK)
    return fail("encoding failed");
  const double encode_s = static_cast<double>(encode_us) / 1e6;

  // The prompt's prefill into a cache of the run's size.
  gr::GranitePrompt prompt;
  if (gr::build_prompt(m, nullptr, prompt) != TRANSCRIBE_OK) return fail("no prompt");
  std::vector<int32_t> ids = prompt.prefix;
  ids.insert(ids.end(), static_cast<size_t>(s.n_audio), 0);
  ids.insert(ids.end(), prompt.suffix.begin(), prompt.suffix.end());
  const int32_t M = static_cast<int32_t>(ids.size());
  const int32_t capacity = (M + 256 + 255) / 256 * 256;
  if (!transcribe::causal_lm::kv_init(s.kv, m.selection.primary, capacity, m.hparams.dec_n_kv_heads,
                                      m.hparams.dec_head_dim, m.hparams.dec_n_layers, 1))
    return fail("no cache");
  if (!gr::new_compute_ctx(s, 64u << 20)) return fail("no prefill context");
  const gr::GranitePrefillOutputs pg = gr::build_prefill_graph(
      s.graph_ctx, m.weights, m.hparams, s.kv, M, s.n_audio, static_cast<int32_t>(prompt.prefix.size()),
      static_cast<int32_t>(prompt.suffix.size()), true);
  if (pg.graph == nullptr || !gr::allocate_graph(s, pg.graph)) return fail("no prefill graph");
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio_features, s.audio_embd.data(), 0, ggml_nbytes(pg.audio_features));
  std::vector<int32_t> positions(static_cast<size_t>(M));
  for (int32_t i = 0; i < M; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(M) * static_cast<size_t>(M));
  transcribe::causal_lm::prefill_mask(mask.data(), M, M, 0);
  ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  t = Clock::now();
  if (gr::compute_graph(s, pg.graph) != GGML_STATUS_SUCCESS) return fail("prefill failed");
  const double prefill_s = since(t);

  // kTokens steps on one step graph, as the token loop runs them.
  if (!gr::new_compute_ctx(s, 32u << 20)) return fail("no step context");
  const gr::GraniteStepOutputs st =
      gr::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, capacity, true);
  if (st.graph == nullptr || !gr::allocate_graph(s, st.graph)) return fail("no step graph");
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(capacity), ggml_fp32_to_fp16(-INFINITY));
  std::fill(step_mask.begin(), step_mask.begin() + M, ggml_fp32_to_fp16(0.0f));
  int32_t token = granite_test::kHello;
  t = Clock::now();
  for (int32_t p = M; p < M + kTokens; ++p) {
    const int64_t row = p;
    step_mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(st.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(st.position, &p, 0, sizeof p);
    ggml_backend_tensor_set(st.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(st.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
    if (gr::compute_graph(s, st.graph) != GGML_STATUS_SUCCESS) return fail("step failed");
    ggml_backend_tensor_get(st.argmax, &token, 0, sizeof token);
  }
  const double per_token_s = since(t) / kTokens;
  const double total_s = frontend_s + encode_s + prefill_s + kTokens * per_token_s;

  const double flops =
      speech_bench::built_graph_flops(
          64u << 20,
          [&](ggml_context* ctx) { return gr::build_encoder_graph(ctx, m.weights, m.hparams, rows).graph; }) +
      speech_bench::built_graph_flops(64u << 20, [&](ggml_context* ctx) {
        return gr::build_projector_graph(ctx, m.weights, m.hparams, rows).graph;
      });
  // ggml's peak on a [1024, 4096] weight, the shape of the encoder's feed-forward products.
  const double peak = speech_bench::matmul_peak_gflops(type, threads, 1024, 4096, 512);
  std::printf(
      "family=granite quant=%s threads=%d frontend=%.2f s encoder+projector=%.2f s prefill=%.2f s (%d "
      "tokens, %d audio) decode=%.1f ms/token rtf=%.3f (%d tokens) ",
      quant.c_str(), threads, frontend_s, encode_s, prefill_s, M, s.n_audio, per_token_s * 1e3,
      total_s / kAudioSeconds, kTokens);
  speech_bench::print_memory_and_encoder_rate(flops, encode_s, peak, 0);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
