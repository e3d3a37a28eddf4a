// The batched run of the conformer encoder-decoder families: on GPU-class backends the
// features are computed in parallel, each utterance is encoded on its own, and all of them
// share one cross K/V projection and one batched greedy decode; elsewhere each utterance
// goes through the family's single run.
#pragma once

#include <cstdint>

#include "speech/core/encdec_family.h"
#include "speech/core/encdec_session.h"
#include "speech/include/transcribe.h"

namespace transcribe::encdec {

// Encoder frames of n mel frames: 0 when either is not positive; n for factor 1;
// (n - 1) / factor + 1 for a power-of-two factor; n / factor otherwise.
int32_t encoder_frames_for(int32_t n_mel_frames, int32_t factor);

// What the batched run takes from a family besides the shared parts.
struct BatchFamily : EncDecFamily {
  // "<name> run_batch: ..." failures of the cross K/V projection, worded per family.
  const char* cross_ctx_failure = "";
  const char* cross_graph_failure = "";
  // The single run, for the utterances taken one by one.
  transcribe_status (*run_one)(transcribe_session*, const float*, int32_t,
                               const transcribe_run_params*) = nullptr;
};

transcribe_status run_batch(EncDecSession& session, const BatchFamily& family, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// A family's batched-run slot: refuses missing arguments and a model without backends or
// front end, then runs the batch over the family `describe` fills.
template <class Model>
transcribe_status batch_slot(transcribe_session* base, const float* const* samples, const int32_t* n_samples,
                             int32_t n, const transcribe_run_params* params,
                             void (*describe)(BatchFamily&, EncDecSession&, const Model&,
                                              const transcribe_run_params*)) {
  if (base == nullptr || samples == nullptr || n_samples == nullptr || base->model == nullptr || n < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<EncDecSession&>(*base);
  const auto& m = static_cast<const Model&>(*base->model);
  if (m.selection.backends.empty() || !m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  BatchFamily f;
  describe(f, s, m, params);
  return run_batch(s, f, samples, n_samples, n, params);
}

}  // namespace transcribe::encdec
