// The batched run over the shared encoder-decoder batch (speech/core/encdec_batch.h), with
// the request's language pair checked once for every utterance.
#include "speech/core/encdec_batch.h"
#include "speech/models/canary/model.h"
#include "speech/models/canary/run.h"
#include "speech/models/canary/session.h"

namespace transcribe::canary {
namespace {

void describe_batch(encdec::BatchFamily& f, CanarySession& s, const CanaryModel& m,
                    const transcribe_run_params* params) {
  describe_family(f, s, m, params, false);
  f.cross_ctx_failure =
      "canary run_batch: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.";
  f.cross_graph_failure = "canary run_batch: cross-KV graph allocation failed \xE2\x80\x94 out of memory.";
  f.run_one = run;
}

}  // namespace

transcribe_status run_batch(transcribe_session* base, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  return encdec::batch_slot(base, samples, n_samples, n, params, describe_batch);
}

}  // namespace transcribe::canary
