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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "speech/models/voxtral/graphs.h"
#include "speech/models/voxtral/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/voxtral/voxtral_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 131072;
constexpr int kTokens = 32;

voxtral_test::TinyVoxtral real_geometry() {
  voxtral_test::TinyVoxtral m;
  speech_bench::set_audio_encoder_geometry(m, {128, 1280, 20, 5120, 32, 4});
  m.source_positions = 1500;
  speech_bench::set_decoder_geometry(m, {3072, 8192, 32, 8, 128, 30, 131072});
  m.chunk_samples = 480000;
  m.random_decoder = true;
  return m;
}

void real_keys(speech_test::GgufFixture& g) {
  g.set_f32("stt.voxtral.decoder.rope_theta", 1e8f);
  speech_bench::set_frame_keys(g, 400);
  g.set_str("stt.frontend.window", "hann_periodic");
  g.set_str("stt.frontend.normalize", "global");
  g.set_u32("stt.frontend.nb_max_frames", 3000);
}

bool write_model(const std::string& path, int type) {
  return speech_bench::write_real_geometry(
      path, real_geometry(), type,
      {"stt.voxtral.decoder.vocab_size", voxtral_test::vocabulary(), voxtral_test::kAudio + 1, kVocabulary},
      {"dec.token_embd.weight", "dec.output.weight"}, real_keys);
}

}  // namespace

int main(int argc, char** argv) {
  speech_bench::log_errors_and_threads();

  speech_bench::BenchModel bench;
  if (!speech_bench::open_model_in_dir(argc, argv, "q5_k", GGML_TYPE_Q5_K, "voxtral", "voxtral", write_model,
                                       bench))
    return 1;
  transcribe_session* session = bench.session;
  const std::vector<float> audio = voxtral_test::test_audio(kAudioSeconds, 21);

  // One chunk of 30 s: checks 0 (start), 1 (chunk), 2 .. kTokens + 1 (steps 1 .. kTokens).
  speech_bench::AbortClock checks;
  const auto start = std::chrono::steady_clock::now();
  if (!checks.run_stopped("voxtral", session, audio, nullptr, 2 + kTokens)) return 1;
  const double encode_s = static_cast<double>(session->encode_us) / 1e6;
  const double prefill_s = checks.seconds(1, 2) - encode_s;
  const double per_token_s = checks.seconds(2, static_cast<size_t>(kTokens) + 2) / kTokens;
  const double total_s = std::chrono::duration<double>(checks.at[2] - start).count() + kTokens * per_token_s;

  const auto& m = *static_cast<const transcribe::voxtral::VoxtralModel*>(bench.model);
  const double flops = speech_bench::built_graph_flops(64u << 20, [&](ggml_context* ctx) {
    return transcribe::voxtral::build_encoder_graph(ctx, m.weights, m.hparams, 3000, true).graph;
  });
  // ggml's peak on a [1280, 5120] weight, the shape of the encoder's feed-forward products.
  const double peak = speech_bench::matmul_peak_gflops(bench.type, bench.args.threads, 1280, 5120, 512);
  std::printf(
      "family=voxtral quant=%s threads=%d encoder=%.2f s prefill=%.2f s (380 tokens) decode=%.1f ms/token "
      "rtf=%.3f (%d tokens) ",
      bench.args.quant.c_str(), bench.args.threads, encode_s, prefill_s, per_token_s * 1e3,
      total_s / kAudioSeconds, kTokens);
  speech_bench::print_memory_and_encoder_rate(flops, encode_s, peak, 0);
  return 0;
}
