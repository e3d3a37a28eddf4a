#pragma once
// The per-architecture operation table. The core reaches an architecture only through
// its table; each model family fills one and adds it to the registry (arch_registry.cpp).
//
// Calling contract: parameter records handed to a slot are never NULL (the core
// substitutes defaults first) and have passed the struct_size checks. A NULL slot means:
//   load, session_init, run                  -> the core answers TRANSCRIBE_ERR_NOT_IMPLEMENTED
//   stream_begin / stream_feed / stream_finalize (any missing) -> no streaming (2)
//   run_batch                                -> never called by the C interface
//   stream_validate, stream_reset, run_validate -> skipped
//   ext_check                                -> every extension record is refused (1)

#include <cstdint>

#include "speech/include/transcribe.h"

namespace transcribe {
struct ModelMeta;
}

struct transcribe_arch_ops {
  // Equal to the GGUF "general.architecture" value, compared byte for byte.
  const char* name;

  // On success *out holds a new model derived from transcribe_model with its base fields
  // set; on failure a partly built model may be left in *out (the core frees it).
  transcribe_status (*load)(const transcribe::ModelMeta* meta, const transcribe_model_load_params* params,
                            transcribe_model** out);

  // The new session's model is `model`; n_threads/flash_attn (and n_ctx when used) copied
  // from params; everything else starts empty.
  transcribe_status (*session_init)(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out);

  // Fills the session's results, sets timestamp_kind, stage times and `valid`.
  transcribe_status (*run)(transcribe_session* session, const float* samples, int32_t n_samples,
                           const transcribe_run_params* params);

  // One UtteranceResult per utterance appended to session->batch_results.
  transcribe_status (*run_batch)(transcribe_session* session, const float* const* samples,
                                 const int32_t* n_samples, int32_t n_utterances,
                                 const transcribe_run_params* params);

  transcribe_status (*stream_validate)(transcribe_session* session, const transcribe_run_params* run_params,
                                       const transcribe_stream_params* stream_params);
  transcribe_status (*stream_begin)(transcribe_session* session, const transcribe_run_params* run_params,
                                    const transcribe_stream_params* stream_params);
  // `update` may be NULL. Replaces the session's current text/tokens/words/segments,
  // sets `valid`, may raise the revision and set update->changed, fills the audio times.
  transcribe_status (*stream_feed)(transcribe_session* session, const float* samples, int32_t n_samples,
                                   transcribe_stream_update* update);
  transcribe_status (*stream_finalize)(transcribe_session* session, transcribe_stream_update* update);
  void (*stream_reset)(transcribe_session* session);

  // kind: TRANSCRIBE_EXT_RUN or TRANSCRIBE_EXT_STREAM; true when the FourCC is accepted.
  bool (*ext_check)(const transcribe_model* model, int32_t kind, uint32_t fourcc);

  transcribe_status (*run_validate)(transcribe_session* session, const transcribe_run_params* params);
};

namespace transcribe {

// The table of a family that only runs offline: no streaming, no extension records and no
// check before a run.
constexpr transcribe_arch_ops offline_arch_ops(const char* name, decltype(transcribe_arch_ops::load) load,
                                               decltype(transcribe_arch_ops::session_init) session_init,
                                               decltype(transcribe_arch_ops::run) run,
                                               decltype(transcribe_arch_ops::run_batch) run_batch) {
  return {name,    load,    session_init, run,     run_batch, nullptr,
          nullptr, nullptr, nullptr,      nullptr, nullptr,   nullptr};
}

}  // namespace transcribe
