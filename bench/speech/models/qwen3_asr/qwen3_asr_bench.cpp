// Qwen3-ASR at the geometry of the catalog's 0.6B model with random weights, transcribing
// 30 s of audio on the CPU: 18 encoder blocks of width 896 (14 heads, feed-forward 3584)
// behind three stride-2 convolutions of 480 channels over 128 mel bins in chunks of 100
// frames, projected to a 28-layer decoder of width 1024 (16 query and 8 key/value heads of
// 128, MLP 3072, 151936 tokens, 65536 positions).
//
//   qwen3_asr_bench q8_0|f16 THREADS [DIR]     (model file written into DIR, default /tmp)
//
// The file (about 0.8 GB in Q8_0, 1.6 GB in F16) is streamed to disk tensor by tensor, each
// tensor one random row repeated, loaded, and deleted before the run, so that the peak
// resident memory is that of loading and transcribing. Random weights rarely end a
// transcript, so the run decodes its whole budget of 256 tokens; the phase times come from
// the run's own perf breakdown. Prints encoder time, prefill time, decode time per token,
// real-time factor, peak memory, the encoder's achieved GFLOP/s and ggml's own
// matrix-product peak measured in the same process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/encoder_rate.h"
#include "bench/speech/kit/graph_measure.h"
#include "bench/speech/kit/streamed_gguf.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/qwen3_asr/encoder.h"
#include "speech/models/qwen3_asr/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/qwen3_asr/qwen3_asr_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 151936;

qwen3_asr_test::TinyQwenAsr real_geometry() {
  qwen3_asr_test::TinyQwenAsr m;
  speech_bench::set_audio_encoder_geometry(m, {128, 896, 14, 3584, 18, 480});
  m.n_window = 50;
  speech_bench::set_decoder_geometry(m, {1024, 3072, 16, 8, 128, 28, 65536});
  m.random_decoder = true;
  return m;
}

void real_keys(speech_test::GgufFixture& g) {
  speech_bench::set_frame_keys(g, 400);
  g.set_str("stt.frontend.normalize", "global");
  // Rows repeated from one random row give every token the same logit: the end token sits
  // where neither the prefill's first maximum (index 0) nor ggml's argmax (the last index)
  // lands, so that the run decodes its whole budget.
  g.set_u32("tokenizer.ggml.eos_token_id", 1000);
}

bool write_model(const std::string& path, int type) {
  return speech_bench::write_real_geometry(path, real_geometry(), type,
                                           {"stt.qwen3_asr.decoder.vocab_size", qwen3_asr_test::vocabulary(),
                                            qwen3_asr_test::kAsrText + 1, kVocabulary},
                                           {"dec.token_embd.weight"}, real_keys);
}

// The figures of the run's perf breakdown, read from its debug log line.
struct Breakdown {
  double prefill_ms = -1;
  int T_prompt = 0;
  double step_loop_ms = -1;
  int steps = 0;
};

void read_breakdown(int32_t level, const char* text, void* user) {
  if (level == TRANSCRIBE_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
  if (std::strstr(text, "qwen3_asr perf breakdown") == nullptr) return;
  auto* b = static_cast<Breakdown*>(user);
  if (const char* p = std::strstr(text, "prefill_compute"))
    std::sscanf(p, "prefill_compute %lf ms (T_prompt=%d)", &b->prefill_ms, &b->T_prompt);
  if (const char* p = std::strstr(text, "step_loop"))
    std::sscanf(p, "step_loop %lf ms (%d steps", &b->step_loop_ms, &b->steps);
}

}  // namespace

int main(int argc, char** argv) {
  Breakdown breakdown;
  transcribe_log_set(read_breakdown, &breakdown);
  setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);

  speech_bench::BenchModel bench;
  if (!speech_bench::open_model_in_dir(argc, argv, "q8_0", GGML_TYPE_Q8_0, "qwen3_asr", "qwen3-asr",
                                       write_model, bench))
    return 1;
  transcribe_session* session = bench.session;
  const std::vector<float> audio = qwen3_asr_test::test_audio(kAudioSeconds, 21);
  const transcribe_status st =
      transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
  if ((st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) || breakdown.steps < 1) {
    std::fprintf(stderr, "qwen3_asr bench: run ended with %d after %d steps\n", st, breakdown.steps);
    return 1;
  }
  const double mel_s = static_cast<double>(session->frontend_us) / 1e6;
  const double encode_s = static_cast<double>(session->encode_us) / 1e6;
  const double per_token_ms = breakdown.step_loop_ms / breakdown.steps;
  const double total_s = mel_s + encode_s + static_cast<double>(session->decode_us) / 1e6;

  const auto& m = *static_cast<const transcribe::qwen3_asr::QwenAsrModel*>(bench.model);
  const transcribe::qwen3_asr::QwenAsrChunkPlan plan =
      transcribe::qwen3_asr::make_chunk_plan(3001, m.hparams);
  const double flops = speech_bench::built_graph_flops(16u << 20, [&](ggml_context* ctx) {
    return transcribe::qwen3_asr::build_encoder_graph(ctx, m.weights, m.hparams, plan, false).graph;
  });
  // ggml's peak on a [896, 3584] weight, the shape of the encoder's feed-forward products.
  const double peak = speech_bench::matmul_peak_gflops(bench.type, bench.args.threads, 896, 3584, 512);
  std::printf(
      "family=qwen3_asr quant=%s threads=%d mel=%.2f s encoder=%.2f s prefill=%.2f s (%d tokens) "
      "decode=%.1f ms/token rtf=%.3f (%d tokens) ",
      bench.args.quant.c_str(), bench.args.threads, mel_s, encode_s, breakdown.prefill_ms / 1e3,
      breakdown.T_prompt, per_token_ms, total_s / kAudioSeconds, breakdown.steps + 1);
  speech_bench::print_memory_and_encoder_rate(flops, encode_s, peak, 0);
  return 0;
}
