// The funasr_nano batched run: the filterbank features of all utterances in parallel, the
// encoder and adaptor one utterance at a time, then one prefill and one lock-step greedy
// decode for all. Without flash attention in the decoder (or with one utterance, or while
// dumping) the utterances go one by one through the run slot instead.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/batch_extent.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/models/funasr_nano/decoder_graphs.h"
#include "speech/models/funasr_nano/model.h"
#include "speech/models/funasr_nano/prompt.h"
#include "speech/models/funasr_nano/run.h"
#include "speech/models/funasr_nano/session.h"

namespace transcribe::funasr_nano {
namespace {

// Its audio rows are llm_dim wide.
struct Utterance : causal_lm::SplicedUtterance {
  std::vector<float> features;
  int32_t T_lfr = 0;
};

transcribe_status run_batched(FunAsrNanoSession& s, const FunAsrNanoModel& m, const float* const* samples,
                              const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  debug_dump_init();
  const FunAsrNanoHParams& hp = m.hparams;
  const int32_t cap = context_cap(s, hp);
  const bool itn_on = params != nullptr && params->itn == TRANSCRIBE_TOGGLE_ON;
  const char* language = params != nullptr ? params->language : nullptr;
  std::vector<Utterance> u(static_cast<size_t>(n));

  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int64_t t0 = ggml_time_us();
  // Every task reports success: one utterance's failure never stops the others.
  auto compute_fbank_task = [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    const int frames =
        fbank_frontend_compute(*m.frontend, samples[i], static_cast<size_t>(n_samples[i]), x.features);
    if (frames > 0) x.T_lfr = frames;
    return true;
  };
  parallel_for(n, threads, compute_fbank_task);
  const int64_t frontend_us = ggml_time_us() - t0;

  int64_t encode_us = 0;
  int32_t prefix_len = 0;
  for (int32_t k = 0; k < n; ++k) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[static_cast<size_t>(k)];
    if (x.T_lfr < 1) continue;
    if (encode_utterance(s, m, x.features, x.T_lfr, false, x.audio, encode_us) != TRANSCRIBE_OK) continue;
    x.T_audio = audio_token_count(x.T_lfr, hp.use_low_frame_rate);
    x.audio.resize(static_cast<size_t>(x.T_audio) * static_cast<size_t>(hp.ad_llm_dim));
    if (build_prompt(m.tokenizer, m.chat, language, itn_on, x.T_audio, x.prompt, prefix_len) != TRANSCRIBE_OK)
      continue;
    causal_lm::admit_prompt(x, "funasr_nano", k, kGenerationReserve, cap);
  }
  const causal_lm::SplicedGraphs<FunAsrNanoWeights, FunAsrNanoHParams> graphs{
      m.weights, hp, build_prefill_graph_batched, build_step_graph_batched};
  return causal_lm::decode_whole_audio_batch(
      s, m, u, causal_lm::spliced_batch("funasr_nano", hp, cap, kGenerationReserve, prefix_len), graphs,
      n_samples, frontend_us, encode_us);
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  return run_batch_or_each<FunAsrNanoSession, FunAsrNanoModel>(
      session, run, samples, n_samples, n, params, [&](FunAsrNanoSession& s, const FunAsrNanoModel& m) {
        return run_batched(s, m, samples, n_samples, n, params);
      });
}

}  // namespace transcribe::funasr_nano
