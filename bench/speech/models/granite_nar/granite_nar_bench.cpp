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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/encoder_rate.h"
#include "bench/speech/kit/granite_geometry.h"
#include "bench/speech/kit/graph_measure.h"
#include "bench/speech/kit/streamed_gguf.h"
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

granite_nar_test::TinyGraniteNar real_geometry() {
  granite_nar_test::TinyGraniteNar m;
  speech_bench::set_granite_encoder_geometry(m);
  m.enc_head_dim = 128;
  m.char_classes = 348;
  m.bpe_classes = kVocabulary + 1;
  m.bpe_window = kPoolWindow;
  m.max_pos = 512;
  m.context = 200;
  m.layer_indices = {4, 8, 12, -1};
  m.prj_hidden = 1024;
  m.prj_heads = 16;
  m.prj_mlp_ratio = 4;
  m.prj_layers = 2;
  m.block_size = 15;
  speech_bench::set_granite_scales(m, {12.0f, 0.0078125f, 0.22f, 8.0f});
  speech_bench::set_decoder_geometry(m, {2048, 4096, 16, 4, 128, 40, 4096});
  return m;
}

bool write_model(const std::string& path, int type) {
  // Random rows from the seed after the fixture's, as this benchmark has always drawn them.
  return speech_bench::write_real_geometry(
      path, real_geometry(), type,
      {"stt.granite_nar.text.vocab_size", granite_nar_test::vocabulary(), granite_nar_test::kPad + 1,
       kVocabulary},
      {"dec.token_embd.weight"}, [](speech_test::GgufFixture& g) { speech_bench::set_frame_keys(g, 512); },
      [](std::vector<granite_nar_test::TensorSpec>& specs) {
        for (granite_nar_test::TensorSpec& s : specs) s.seed += 1;
      });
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
  speech_bench::log_errors_and_threads();

  speech_bench::BenchModel bench;
  if (!speech_bench::open_model_in_dir(argc, argv, "q5_k", GGML_TYPE_Q5_K, "granite_nar", "granite-nar",
                                       write_model, bench))
    return 1;
  transcribe_session* session = bench.session;
  const std::vector<float> audio = granite_nar_test::test_audio(kAudioSeconds, 21);

  transcribe_status st = TRANSCRIBE_OK;
  const double total_s = speech_bench::run_seconds(session, audio, st);
  if (st != TRANSCRIBE_OK) {
    std::fprintf(stderr, "granite_nar bench: run ended with %d\n", st);
    return 1;
  }
  const auto& s = *static_cast<const transcribe::granite_nar::GraniteNarSession*>(session);
  const auto& m = *static_cast<const transcribe::granite_nar::GraniteNarModel*>(bench.model);
  const double encode_s = static_cast<double>(s.encode_us) / 1e6;
  const double decode_s = static_cast<double>(s.decode_us) / 1e6;
  // The decoder pass again with one hypothesis token per pooling window.
  const int32_t windows = (s.n_frames + kPoolWindow - 1) / kPoolWindow;
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < windows; ++i) ids.push_back(100 + i);
  std::vector<int32_t> slot_ids;
  transcribe::granite_nar::make_text_slots(ids, m.hparams.eos_id, slot_ids);
  const double slots_s = time_decoder(m, s.audio_embd, s.n_audio, slot_ids, bench.args.threads);

  const double flops = speech_bench::built_graph_flops(64u << 20, [&](ggml_context* ctx) {
    return transcribe::granite_nar::build_encoder_graph(ctx, m.weights, m.hparams, s.n_frames).graph;
  });
  // ggml's peak on a [1024, 4096] weight, the shape of the encoder's feed-forward products.
  const double peak = speech_bench::matmul_peak_gflops(bench.type, bench.args.threads, 1024, 4096, 512);
  std::printf(
      "family=granite_nar quant=%s threads=%d frontend=%.2f s encoder=%.2f s decoder=%.2f s (%d audio + %zu "
      "slots) rtf=%.3f ",
      bench.args.quant.c_str(), bench.args.threads, static_cast<double>(s.frontend_us) / 1e6, encode_s,
      slots_s, s.n_audio, slot_ids.size(), (total_s - decode_s + slots_s) / kAudioSeconds);
  speech_bench::print_memory_and_encoder_rate(flops, encode_s, peak, 0);
  return 0;
}
