// The batched run over the shared encoder-decoder batch (speech/core/encdec_batch.h).
#include "speech/core/encdec_batch.h"
#include "speech/models/cohere/model.h"
#include "speech/models/cohere/run.h"
#include "speech/models/cohere/session.h"

namespace transcribe::cohere {
namespace {

// Used as the callback of batch_slot. describe_family fills the description shared with the other
// caller settings, and the lines after it adjust it for a batch.
void describe_batch(encdec::BatchFamily& f, CohereSession& s, const CohereModel& m,
                    const transcribe_run_params* params) {
  describe_family(f, s, m, params, false);
  // Has to follow describe_family, because only a count below 1 is replaced: 0 becomes 1024, while
  // 448 stays 448.
  if (f.positions < 1) f.positions = 1024;
  f.cross_ctx_failure = "cohere run_batch: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.";
  f.cross_graph_failure = "cohere run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.";
  // Stores the single-utterance run as a function pointer; nothing is run here.
  f.run_one = run;
}

}  // namespace

transcribe_status run_batch(transcribe_session* base, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  return encdec::batch_slot(base, samples, n_samples, n, params, describe_batch);
}

}  // namespace transcribe::cohere
