// The session of a conformer encoder-decoder family (canary, cohere-asr): the key/value cache
// kept between runs, host buffers reused by every run, and the compute helpers over the
// session's scheduler. One thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/encdec_decoder.h"
#include "speech/core/model.h"

struct ggml_tensor;

namespace transcribe::encdec {

struct EncDecSession final : transcribe_session {
  ~EncDecSession() override;
  // The core has just freed the scheduler and compute context, and the tensor with them.
  void release_compute() override { enc_out = nullptr; }

  ggml_tensor* enc_out = nullptr;  // in graph_ctx
  KvCache kv_cache;
  std::vector<float> mel;  // band-major features of the current run
  std::vector<float> pos_table;
  std::vector<float> enc_host;  // T_enc rows of D
  bool use_flash_encoder = true;
  bool use_flash_decoder = true;
};

// A session over `model` whose weights live on `selection`: the caller's parameters, the
// encoder's flash attention off on Metal, then the environment's overrides.
transcribe_status init_session(transcribe_model* model, const BackendSelection& selection,
                               const transcribe_session_params* params, transcribe_session** out);

// The same for a family's `Model`: status 2 when `model` or `out` is missing or the model is
// not of the family whose table is `ops`.
template <class Model>
transcribe_status new_session(transcribe_model* model, const transcribe_arch_ops* ops,
                              const transcribe_session_params* params, transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != ops) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return init_session(model, static_cast<const Model*>(model)->selection, params, out);
}

// The session slot of `Model`'s family, whose operation table is `*Ops`.
template <class Model, const transcribe_arch_ops* Ops>
transcribe_status session_slot(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return new_session<Model>(model, Ops, params, out);
}

// Frees the session's compute context (forgetting the encoder-output handle) and makes a
// fresh descriptor-only one of `bytes`.
bool new_compute_ctx(EncDecSession& session, size_t bytes);
// The session's scheduler over the model's backends, made on first use.
bool ensure_scheduler(EncDecSession& session, const BackendSelection& selection);

}  // namespace transcribe::encdec
