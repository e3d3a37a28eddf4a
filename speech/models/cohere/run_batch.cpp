// The batched run over the shared encoder-decoder batch (speech/core/encdec_batch.h).
#include "speech/core/encdec_batch.h"
#include "speech/core/encdec_greedy.h"
#include "speech/models/cohere/model.h"
#include "speech/models/cohere/run.h"
#include "speech/models/cohere/session.h"

namespace transcribe::cohere {

transcribe_status run_batch(transcribe_session* base, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (base == nullptr || samples == nullptr || n_samples == nullptr || base->model == nullptr || n < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<CohereSession&>(*base);
  const auto& m = static_cast<const CohereModel&>(*base->model);
  if (m.selection.backends.empty() || !m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const CohereHParams& hp = m.hparams;

  encdec::BatchFamily f = encdec::batch_family_of(m);
  f.positions = hp.dec.max_position >= 1 ? hp.dec.max_position : 1024;
  f.eos_id = hp.eos_id;
  f.step_graph = encdec::uses_step_graph(m.selection.primary_kind);
  f.name = "cohere";
  f.cross_ctx_failure = "cohere run_batch: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.";
  f.cross_graph_failure = "cohere run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.";
  f.prompt = [&](std::vector<int32_t>& prompt) {
    std::string unknown;
    prompt = prompt_ids(m, params, unknown);
    return TRANSCRIBE_OK;
  };
  f.encode = [&](const float* features, int32_t frames, std::vector<float>& out, int32_t& T_enc,
                 int64_t& encode_us) {
    return encode_one_to_host(s, m, features, frames, out, T_enc, encode_us);
  };
  f.texts = [&](const std::vector<int32_t>& ids, std::string& raw, std::string& text) {
    transcript_texts(m, ids, raw, text);
  };
  f.run_one = run;
  return encdec::run_batch(s, f, samples, n_samples, n, params);
}

}  // namespace transcribe::cohere
