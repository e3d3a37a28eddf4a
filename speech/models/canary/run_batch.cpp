// The batched run over the shared encoder-decoder batch (speech/core/encdec_batch.h), with
// the request's language pair checked once for every utterance.
#include "speech/core/encdec_batch.h"
#include "speech/core/encdec_greedy.h"
#include "speech/models/canary/model.h"
#include "speech/models/canary/prompt.h"
#include "speech/models/canary/run.h"
#include "speech/models/canary/session.h"

namespace transcribe::canary {

transcribe_status run_batch(transcribe_session* base, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (base == nullptr || samples == nullptr || n_samples == nullptr || base->model == nullptr || n < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<CanarySession&>(*base);
  const auto& m = static_cast<const CanaryModel&>(*base->model);
  if (m.selection.backends.empty() || !m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const CanaryHParams& hp = m.hparams;
  const CanaryRequest req = canary_request(params);

  encdec::BatchFamily f = encdec::batch_family_of(m);
  f.positions = hp.dec.max_position;
  f.eos_id = m.stop_token_id;
  f.step_graph = encdec::uses_step_graph(m.selection.primary_kind);
  f.name = "canary";
  f.cross_ctx_failure =
      "canary run_batch: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.";
  f.cross_graph_failure = "canary run_batch: cross-KV graph allocation failed \xE2\x80\x94 out of memory.";
  f.cache_failure_sizes = true;
  f.prompt = [&](std::vector<int32_t>& prompt) {
    const int32_t src = language_token_id(hp, req.source.c_str());
    const int32_t tgt = language_token_id(hp, req.target.c_str());
    if (src < 0 || tgt < 0) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    if (req.task == "translate" && !translation_pair_allowed(hp, req.source.c_str(), req.target.c_str()))
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    prompt = build_prompt(m, src, tgt, req);
    return TRANSCRIBE_OK;
  };
  f.encode = [&](const float* features, int32_t frames, std::vector<float>& out, int32_t& T_enc,
                 int64_t& encode_us) {
    return encode_one_to_host(s, m, features, frames, out, T_enc, encode_us);
  };
  f.texts = [&](const std::vector<int32_t>& ids, std::string& raw, std::string& text) {
    text = transcript_text(m, ids, req.keep_special);
    raw = m.tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
  };
  f.run_one = run;
  return encdec::run_batch(s, f, samples, n_samples, n, params);
}

}  // namespace transcribe::canary
