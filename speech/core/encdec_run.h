// The single run of the conformer encoder-decoder families: the features, the length check,
// the family's encoder and prompt, a cache of the session's n_ctx (at most the decoder's
// positions), the greedy decode and the transcript as one segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "speech/core/encdec_family.h"
#include "speech/core/encdec_greedy.h"
#include "speech/core/encdec_session.h"
#include "speech/include/transcribe.h"

namespace transcribe::encdec {

// What the single run takes from a family besides the shared parts. Its prompt logs its own
// refusals.
struct RunFamily : EncDecFamily {
  const char* no_frontend = "";     // the whole message
  const char* kv_type_detail = "";  // follows the cache's "unsupported kv_type=K" (kv_cache_init_logged)
  DecoderStartTexts start_texts;
  GreedyPolicy policy;
  // The truncation warning, unless policy.on_full has given it.
  void (*warn_truncated)(size_t n_ids, int32_t n_ctx) = nullptr;
  void (*dump_decoder)(const DecoderGraph& prompt_pass) = nullptr;
};

// The run over `n_samples` samples into the session's results. Without a front end refused
// with `no_frontend`; a failed front end logs "<name> run: MelFrontend::compute failed
// (<status>)"; audio of more encoder frames than the model's positions is refused as "<name>
// run: input too long — T encoder frames exceed the P the model supports (~S s max). ...".
transcribe_status run_single(EncDecSession& s, const RunFamily& f, const float* samples, int32_t n_samples);

// A family's run slot: refuses missing arguments, then runs the family `describe` fills.
template <class Model>
transcribe_status run_slot(transcribe_session* base, const float* samples, int32_t n_samples,
                           const transcribe_run_params* params,
                           void (*describe)(RunFamily&, EncDecSession&, const Model&,
                                            const transcribe_run_params*)) {
  if (base == nullptr || samples == nullptr || base->model == nullptr || n_samples < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<EncDecSession&>(*base);
  RunFamily f;
  describe(f, s, static_cast<const Model&>(*base->model), params);
  return run_single(s, f, samples, n_samples);
}

}  // namespace transcribe::encdec
