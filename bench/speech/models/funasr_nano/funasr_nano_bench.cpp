// Fun-ASR-Nano at the geometry of Fun-ASR-Nano-2512 with random weights, transcribing 30 s of
// audio on the CPU: 80 filterbank bands stacked 7 by 6, a SAN-M encoder of width 512 (one
// first layer, 49 main and 20 second-stack layers, 4 heads, feed-forward 2048, FSMN kernel
// 11), an adaptor to width 1024 (2 blocks of 8 heads of 128), and a 28-layer decoder of width
// 1024 (16 query and 8 key/value heads of 128, MLP 3072, 151936 tokens).
//
//   funasr_nano_bench q8_0|f16 THREADS
//
// The model file is written by a child process, so that the peak resident memory reported
// is that of loading and transcribing alone; it is removed at exit. Matrices whose rows do
// not split into quantisation blocks (the first encoder layer reads 560 values) stay F16, as
// in the published quantised files. A random decoder practically never emits the end
// token, so a run decodes its whole 256-token budget; the decode figure is the decode time
// (prefill included) per generated token. Prints encoder time, decode time per token,
// real-time factor, peak memory, the encoder's achieved GFLOP/s and ggml's own
// matrix-product peak measured in the same process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/graph_measure.h"
#include "bench/speech/kit/streamed_gguf.h"
#include "ggml.h"
#include "speech/core/fbank_frontend.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/funasr_nano/encoder_graph.h"
#include "speech/models/funasr_nano/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/funasr_nano/funasr_nano_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 151936;
constexpr int kBudget = 256;

bool write_model(const std::string& path, int type) {
  funasr_nano_test::TinyFunAsrNano m;
  m.num_mels = 80;
  m.lfr_m = 7;
  m.lfr_n = 6;
  m.d_model = 512;
  m.enc_heads = 4;
  m.d_ff = 2048;
  m.kernel = 11;
  m.n_blocks = 50;
  m.tp_blocks = 20;
  m.pre_ffn = 2048;
  m.ad_blocks = 2;
  m.ad_heads = 8;
  m.ad_d_head = 128;
  m.block_ffn = 2048;
  speech_bench::set_qwen3_decoder_geometry(m, speech_bench::kQwen3_0_6B);
  m.random_decoder = true;
  return speech_bench::write_at_qwen3_vocabulary(path, m, type, "stt.funasr_nano.decoder.",
                                                 funasr_nano_test::vocabulary(), 3, kVocabulary);
}

}  // namespace

int main(int argc, char** argv) {
  speech_bench::log_errors_and_threads();
  speech_bench::BenchModel bench;
  if (!speech_bench::open_model_in_temp(argc, argv, "q8_0", GGML_TYPE_Q8_0, "funasr_nano",
                                        "fun-asr-nano-shaped.gguf", write_model, bench))
    return 1;
  transcribe_session* session = bench.session;
  const std::vector<float> audio = funasr_nano_test::test_audio(kAudioSeconds, 21);

  transcribe_status st = TRANSCRIBE_OK;
  const double total = speech_bench::timed_run("funasr_nano", session, audio, st);
  if (total < 0) return 1;
  // Every grown piece decodes to " wN": without the end token the budget was used up.
  const int tokens = st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                         ? kBudget
                         : std::max(1, static_cast<int>(speech_bench::spaces(transcribe_raw_text(session))));
  const double enc_s = static_cast<double>(session->encode_us) / 1e6;
  const double dec_s = static_cast<double>(session->decode_us) / 1e6;
  const auto& m = *static_cast<const transcribe::funasr_nano::FunAsrNanoModel*>(bench.model);
  std::vector<float> features;
  const int T = transcribe::fbank_frontend_compute(*m.frontend, audio.data(), audio.size(), features);
  // The encode figure covers the encoder graph; its FLOPs alone set the achieved rate.
  const double enc_flops = speech_bench::built_graph_flops(64u << 20, [&](ggml_context* ctx) {
    return transcribe::funasr_nano::build_encoder_graph(ctx, m.weights, m.hparams, T).graph;
  });
  const double adaptor_flops = speech_bench::built_graph_flops(64u << 20, [&](ggml_context* ctx) {
    return transcribe::funasr_nano::build_adaptor_graph(ctx, m.weights, m.hparams, T).graph;
  });
  const double achieved = enc_flops / enc_s / 1e9;
  // ggml's peak on the encoder's feed-forward shape.
  const double peak = speech_bench::matmul_peak_gflops(bench.type, bench.args.threads, 512, 2048, 512);
  std::printf(
      "funasr_nano quant=%s threads=%d frames=%d encoder=%.3f s decode=%.3f s (%.2f ms/token over %d tokens) "
      "rtf=%.4f peak_rss=%.0f MiB encoder=%.1f GFLOP (+adaptor %.1f) %.1f GFLOP/s ggml_matmul_peak=%.1f "
      "GFLOP/s "
      "ratio=%.2f\n",
      bench.args.quant.c_str(), bench.args.threads, T, enc_s, dec_s, dec_s * 1000.0 / tokens, tokens,
      total / kAudioSeconds, speech_bench::peak_rss_mib(), enc_flops / 1e9, adaptor_flops / 1e9, achieved,
      peak, achieved / peak);
  return 0;
}
