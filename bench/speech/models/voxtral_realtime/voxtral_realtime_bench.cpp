// Voxtral realtime at an estimate of Voxtral-Mini-4B-Realtime-2602's geometry with random
// weights, transcribing 30 s of audio on the CPU: causal encoder 32 x 1280 (20 heads of 64,
// gated feed-forward 5120, window 750), projector stacking 4 frames into a 26-layer decoder
// of width 3072 (32 query and 8 key/value heads of 128, MLP 9216, 131072 tokens, tied head).
//
//   voxtral_realtime_bench q5_k|f16 THREADS [DIR]     (model file written into DIR, default /tmp)
//
// The file (about 2.9 GB in Q5_K, 8.5 GB in F16) is streamed to disk tensor by tensor, each
// tensor one random row repeated, only when the disk keeps 15 GB free besides it; it is
// loaded and deleted before the run, so that the peak resident memory is that of loading
// and transcribing. The decoder takes one step per audio token whatever it says, so the run
// is decoded step by step and stopped after kTokens steps: decode time per token is taken
// between the run's abort checks (one per step), and the real-time factor is that of the
// whole clip's (n_audio - prompt) steps. Prints encoder time, prefill time, decode time per
// token, real-time factor, peak memory, the encoder's achieved GFLOP/s and ggml's own
// matrix-product peak measured in the same process.
#include <sys/statvfs.h>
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
#include "speech/models/voxtral_realtime/graphs.h"
#include "speech/models/voxtral_realtime/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

namespace {

constexpr double kAudioSeconds = 30.0;
constexpr int kVocabulary = 131072;
constexpr int kTokens = 24;
constexpr double kKeepFreeBytes = 15e9;

realtime_test::TinyRealtime real_geometry() {
  realtime_test::TinyRealtime m;
  speech_bench::set_audio_encoder_geometry(m, {128, 1280, 20, 5120, 32, 4});
  m.enc_head_dim = 64;
  m.enc_window = 750;
  m.per_tok = 8;
  speech_bench::set_decoder_geometry(m, {3072, 9216, 32, 8, 128, 26, 131072});
  m.dec_window = 8192;
  m.ada_hidden = 32;
  m.delay = 6;
  m.random_decoder = true;
  return m;
}

// Refused when the disk would keep less than 15 GB free.
bool write_model(const std::string& dir, const std::string& path, int type) {
  const auto admit = [&](double bytes) {
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) == 0 &&
        static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) >= bytes + kKeepFreeBytes)
      return true;
    std::fprintf(stderr, "voxtral_realtime bench: %.1f GB model would leave less than 15 GB free in %s\n",
                 bytes / 1e9, dir.c_str());
    return false;
  };
  return speech_bench::write_real_geometry(
      path, real_geometry(), type,
      {"stt.voxtral_realtime.decoder.vocab_size", realtime_test::vocabulary(), realtime_test::kPad + 1,
       kVocabulary},
      {"dec.token_embd.weight"}, [](speech_test::GgufFixture& g) { speech_bench::set_frame_keys(g, 400); },
      {}, admit);
}

}  // namespace

int main(int argc, char** argv) {
  speech_bench::log_errors_and_threads();

  speech_bench::BenchModel bench;
  if (!speech_bench::open_model_in_dir(
          argc, argv, "q5_k", GGML_TYPE_Q5_K, "voxtral_realtime", "voxtral-realtime",
          [&bench](const std::string& path, ggml_type t) { return write_model(bench.args.dir, path, t); },
          bench))
    return 1;
  transcribe_session* session = bench.session;
  const std::vector<float> audio = realtime_test::test_audio(kAudioSeconds, 21);

  // Step by step: check 0 at the start, checks 1 .. kTokens + 1 before steps 1 .. kTokens + 1.
  speech_bench::AbortClock checks;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.arch_option = 0;
  if (!checks.run_stopped("voxtral_realtime", session, audio, &rp, 1 + kTokens)) return 1;
  const auto& m = *static_cast<const transcribe::voxtral_realtime::Model*>(bench.model);
  const auto& hp = m.hparams;
  const double mel_s = static_cast<double>(session->frontend_us) / 1e6;
  const double encode_s = static_cast<double>(session->encode_us) / 1e6;
  const double prefill_s = checks.seconds(0, 1) - mel_s - encode_s;
  const double per_token_s = checks.seconds(1, static_cast<size_t>(kTokens) + 1) / kTokens;
  const int64_t S = transcribe::voxtral_realtime::samples_per_token(hp);
  const int64_t n_audio = (static_cast<int64_t>(audio.size()) + S - 1) / S + 32 + hp.default_delay + 11;
  const int64_t steps = n_audio - (33 + hp.default_delay);
  const double total_s = mel_s + encode_s + prefill_s + static_cast<double>(steps) * per_token_s;

  const int32_t frames = static_cast<int32_t>(n_audio * hp.audio_length_per_tok);
  const double flops = speech_bench::built_graph_flops(64u << 20, [&](ggml_context* ctx) {
    return transcribe::voxtral_realtime::build_encoder_graph(ctx, m.weights, hp, frames, true).graph;
  });
  // ggml's peak on a [1280, 5120] weight, the shape of the encoder's feed-forward products.
  const double peak = speech_bench::matmul_peak_gflops(bench.type, bench.args.threads, 1280, 5120, 512);
  std::printf(
      "family=voxtral_realtime quant=%s threads=%d encoder=%.2f s prefill=%.2f s (%d tokens) decode=%.1f "
      "ms/token rtf=%.3f (%lld steps) ",
      bench.args.quant.c_str(), bench.args.threads, encode_s, prefill_s, 33 + hp.default_delay,
      per_token_s * 1e3, total_s / kAudioSeconds, static_cast<long long>(steps));
  speech_bench::print_memory_and_encoder_rate(flops, encode_s, peak, 0);
  return 0;
}
