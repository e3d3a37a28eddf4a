// The canary_qwen batched run: per-utterance front ends in parallel, the encoder one
// utterance at a time, then one prefill and one lock-step greedy decode for all. Without
// flash attention in the decoder (or with one utterance, or while dumping) the utterances
// go one by one through the run slot instead.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/batch_extent.h"
#include "speech/core/block_support.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/models/canary_qwen/decoder_graphs.h"
#include "speech/models/canary_qwen/model.h"
#include "speech/models/canary_qwen/run.h"
#include "speech/models/canary_qwen/session.h"

namespace transcribe::canary_qwen {
namespace {

struct Utterance : causal_lm::SplicedUtterance {
  std::vector<float> mel;
  int32_t frames = 0;
};

transcribe_status run_batched(CanaryQwenSession& s, const CanaryQwenModel& m, const float* const* samples,
                              const int32_t* n_samples, int32_t n) {
  debug_dump_init();
  const CanaryQwenHParams& hp = m.hparams;
  const int32_t n_ctx_eff = effective_context(s, hp);
  std::vector<Utterance> u(static_cast<size_t>(n));

  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  int64_t t0 = ggml_time_us();
  parallel_for(n, threads, [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    // Every task reports success: one utterance's failure never stops the others.
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    int bands = 0;
    int frames = 0;
    if (m.frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), x.mel, bands, frames, 1) ==
        TRANSCRIBE_OK)
      x.frames = frames;
    return true;
  });
  const int64_t frontend_us = ggml_time_us() - t0;

  int64_t encode_us = 0;
  for (int32_t k = 0; k < n; ++k) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[static_cast<size_t>(k)];
    if (x.frames < 1) continue;
    if (encode_utterance(s, m, x.mel, x.frames, false, x.audio, x.T_audio, encode_us) != TRANSCRIBE_OK)
      continue;
    x.prompt = assemble_prompt(m, x.T_audio);
    causal_lm::admit_prompt(x, "canary_qwen", k, kGenerationReserve, n_ctx_eff);
  }
  const causal_lm::SplicedGraphs<CanaryQwenWeights, CanaryQwenHParams> graphs{
      m.weights, hp, build_prefill_graph_batched, build_step_graph_batched};
  return causal_lm::decode_whole_audio_batch(
      s, m, u,
      causal_lm::spliced_batch("canary_qwen", hp, n_ctx_eff, kGenerationReserve,
                               static_cast<int32_t>(m.prompt_prefix.size())),
      graphs, n_samples, frontend_us, encode_us);
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  return run_batch_or_each<CanaryQwenSession, CanaryQwenModel>(
      session, run, samples, n_samples, n, params, [&](CanaryQwenSession& s, const CanaryQwenModel& m) {
        return run_batched(s, m, samples, n_samples, n);
      });
}

}  // namespace transcribe::canary_qwen
