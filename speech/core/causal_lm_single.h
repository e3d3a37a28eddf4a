// What the audio-language families' one-utterance runs share around their own graphs: the
// run's session and model, the context a session may use, the cache, and the refusals and
// warnings every such run words alike under the family's name.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "speech/core/causal_lm_session.h"
#include "speech/core/log.h"
#include "speech/core/tokenizer.h"

namespace transcribe::causal_lm {

// The session of a run over `samples`, null (the run's status 2) when the samples, the
// session, its model, the model's backends or its front end are missing.
template <class Session, class Model>
Session* run_session(transcribe_session* session, const float* samples, int32_t n_samples) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  auto* s = static_cast<Session*>(session);
  const auto* model = static_cast<const Model*>(s->model);
  if (model == nullptr || model->selection.backends.empty() || !model->frontend) return nullptr;
  return s;
}

// `work()`, or status 7 after "<family> <slot>: host buffer allocation failed — out of memory."
// when a host buffer cannot be had.
template <class Work>
transcribe_status with_host_buffers(const char* family, const char* slot, Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "%s %s: host buffer allocation failed \xE2\x80\x94 out of memory.", family, slot);
  }
}

// A run over `samples` on the session's model: status 2 when the samples, the session or its
// model are missing or the model has no backends; otherwise `run_one(session, model)` under
// with_host_buffers.
template <class Session, class Model, class RunOne>
transcribe_status run_on_host_buffers(transcribe_session* session, const float* samples, int32_t n_samples,
                                      const char* family, RunOne run_one) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  const auto& m = *static_cast<const Model*>(session->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return with_host_buffers(family, "run", [&] { return run_one(s, m); });
}

// The positions a session may use: its n_ctx when 0 < n_ctx < `positions`, else `positions`.
int32_t context_limit(int32_t session_n_ctx, int32_t positions);

// The session's one-utterance cache holding at least `positions`, cleared; status 7 when it
// cannot be made, after "<family> run: KV cache allocation failed (n_ctx=N, H kv-heads x D
// head-dim x L layers) — out of memory. Lower transcribe_session_params.n_ctx or shorten the
// audio."
transcribe_status single_cache(CausalLmSession& session, ggml_backend_t backend, int32_t positions,
                               const CacheDims& dims, const char* family);

// Whether a prompt of `T_prompt` rows, `T_audio` of them audio, leaves `reserve` positions for
// the output within `context`: 0, or status 11 after "<family> run: input too long — A audio +
// P prompt tokens leave no room for output within the C-token context (need N). Shorten the
// audio (see transcribe_capabilities.max_audio_ms) or split it into segments."
transcribe_status prompt_fits(const char* family, int32_t T_audio, int32_t T_prompt, int32_t reserve,
                              int32_t context);

// Status 7 after "<family> run: prefill graph allocation failed (T_prompt=N) — out of memory.
// Lower transcribe_session_params.n_ctx or shorten the audio."
transcribe_status prefill_allocation_failed(const char* family, int32_t T_prompt);

// Status 7 after "<family> step: decode graph allocation failed — out of memory. Lower
// transcribe_session_params.n_ctx or shorten the audio."
transcribe_status step_allocation_failed(const char* family);

// Warns "<family> run: output truncated at N tokens — decode reached the generation budget
// before end-of-stream; the transcript may be incomplete."
void warn_truncated(const char* family, size_t n_tokens);

// The text of generated ids without one trailing `eos`.
std::string text_before_end(const Tokenizer& tokenizer, std::vector<int32_t> ids, int32_t eos);

}  // namespace transcribe::causal_lm
