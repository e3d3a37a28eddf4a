// Moss at an estimate of moss-transcribe-diarize's geometry (the catalog gives only its
// parameter count, about 1B) with random weights, transcribing 30 s of audio on the CPU:
// Whisper-style encoder 24 x 1024 (16 heads, feed-forward 4096, 128 mel bins, 1500
// positions, 30 s chunks), adaptor merging 4 frames, and a 28-layer decoder of width 1024
// (16 query and 8 key/value heads of 128, MLP 3072, 151936 tokens).
//
//   moss_bench q8_0|f16 THREADS
//
// The model file is written by a child process, so that the peak resident memory reported
// is that of loading and transcribing alone. A random decoder practically never emits the
// end token, so a run decodes its whole budget (2 x 375 + 128 tokens for 30 s): the decode
// figure is per generated token, prefill included. Prints encoder time, decode time per
// token, real-time factor, peak memory, the encoder's achieved GFLOP/s and ggml's own
// matrix-product peak measured in the same process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/encoder_rate.h"
#include "bench/speech/kit/graph_measure.h"
#include "bench/speech/kit/streamed_gguf.h"
#include "ggml.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/moss/encoder.h"
#include "speech/models/moss/model.h"
#include "speech/models/moss/run.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/moss/moss_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 151936;

bool write_model(const std::string& path, int type) {
  moss_test::TinyMoss m;
  m.mels = 128;
  m.d = 1024;
  m.enc_heads = 16;
  m.enc_ffn = 4096;
  m.enc_layers = 24;
  m.merge = 4;
  speech_bench::set_qwen3_decoder_geometry(m, speech_bench::kQwen3_0_6B);
  m.chunk_samples = 480000;
  m.tokens_per_second = 12.5f;
  m.marker_every = 10;
  m.random_decoder = true;
  return speech_bench::write_at_qwen3_vocabulary(path, m, type, "stt.moss.decoder.", moss_test::vocabulary(),
                                                 5, kVocabulary);
}

}  // namespace

int main(int argc, char** argv) {
  speech_bench::log_errors_and_threads();
  speech_bench::BenchModel bench;
  if (!speech_bench::open_model_in_temp(argc, argv, "q8_0", GGML_TYPE_Q8_0, "moss", "moss-shaped.gguf",
                                        write_model, bench))
    return 1;
  transcribe_session* session = bench.session;
  const std::vector<float> audio = moss_test::test_audio(kAudioSeconds, 21);

  transcribe_status st = TRANSCRIBE_OK;
  const double total = speech_bench::timed_run("moss", session, audio, st);
  if (total < 0) return 1;
  const auto& m = *static_cast<const transcribe::moss::MossModel*>(bench.model);
  const int32_t T_enc = transcribe::moss::audio_token_count(static_cast<int64_t>(audio.size()), m.hparams);
  // Every grown piece decodes to " wN": without the end token the cap was used up.
  const size_t tokens = st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                            ? static_cast<size_t>(transcribe::moss::generation_cap(T_enc, 0, 1 << 30))
                            : speech_bench::spaces(transcribe_raw_text(session));
  const int64_t encode_us = session->encode_us;
  const int64_t decode_us = session->decode_us;

  const double flops = speech_bench::built_graph_flops(64u << 20, [&](ggml_context* ctx) {
    return transcribe::moss::build_encoder_graph(ctx, m.weights, m.hparams, 3000, session->model != nullptr)
        .graph;
  });
  const double enc_s = static_cast<double>(encode_us) / 1e6;
  const double peak = speech_bench::matmul_peak_gflops(bench.type, bench.args.threads, 1024, 4096, 512);
  std::printf(
      "moss quant=%s threads=%d encoder=%.3f s decode=%.3f s (%.2f ms/token over %zu tokens, prefill "
      "included) rtf=%.4f ",
      bench.args.quant.c_str(), bench.args.threads, enc_s, static_cast<double>(decode_us) / 1e6,
      tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / static_cast<double>(tokens) : 0.0, tokens,
      total / kAudioSeconds);
  speech_bench::print_memory_and_encoder_rate(flops, enc_s, peak, 1);
  return 0;
}
