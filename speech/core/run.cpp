// transcribe_run: request validation, result reset and the hand-off to the architecture.

#include "speech/core/run.h"

#include <cstdio>
#include <cstring>

#include "speech/core/contain.h"
#include "speech/core/progress.h"
#include "speech/core/session_graph.h"
#include "speech/core/teardown.h"
#include "speech/core/transcript_bound.h"

namespace transcribe {
namespace {

constexpr const char* kEntry = "transcribe_run";

// Requested rank of a timestamps value (0 none, 2 segment, 3 word, 4 token); -1 for
// "default", which is never checked.
int requested_rank(int32_t timestamps) {
  // The returned ranks are consecutive from coarse to fine: none 0, segment 1, word 2, token 3.
  // Callers compare them with a plain greater-than, so a new granularity has to keep that order.
  switch (timestamps) {
    case TRANSCRIBE_TIMESTAMPS_NONE:
      return 0;
    case TRANSCRIBE_TIMESTAMPS_SEGMENT:
      return 1;
    case TRANSCRIBE_TIMESTAMPS_WORD:
      return 2;
    case TRANSCRIBE_TIMESTAMPS_TOKEN:
      return 3;
    default:
      return -1;
  }
}

// Rank of the model's finest granularity; "default" and unknown values rank -1.
int model_rank(int32_t kind) {
  return requested_rank(kind);
}

// Exact, case-sensitive match. An empty list matches nothing, so callers test for emptiness first,
// and `code` must not be null.
bool in_list(const std::vector<std::string>& list, const char* code) {
  for (const std::string& entry : list) {
    if (entry == code) return true;
  }
  return false;
}

// Ties one three-way request field to the feature bit that backs it, through a pointer to member,
// so a single loop can check them all.
struct ToggleWarning {
  int32_t transcribe_run_params::*field;
  int feature_bit;
  const char* format;
};

// Each format must take exactly three strings in this order: the requested state, the architecture
// name, the variant. warn_unsupported_toggles passes the same arguments for every row.
constexpr ToggleWarning kToggleWarnings[] = {
    {&transcribe_run_params::pnc, TRANSCRIBE_FEATURE_PNC,
     "transcribe_run: caller requested pnc=%s but model '%s' (variant '%s') does not support pnc control; "
     "output "
     "will use the model's default behavior. Use transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to "
     "pre-check."},
    {&transcribe_run_params::itn, TRANSCRIBE_FEATURE_ITN,
     "transcribe_run: caller requested itn=%s but model '%s' (variant '%s') does not support itn control; "
     "output "
     "will use the model's default behavior. Use transcribe_model_supports(model, TRANSCRIBE_FEATURE_ITN) to "
     "pre-check."},
    {&transcribe_run_params::diarize, TRANSCRIBE_FEATURE_DIARIZATION,
     "transcribe_run: caller requested diarize=%s but model '%s' (variant '%s') does not support diarization "
     "control; output will use the model's default behavior. Use transcribe_model_supports(model, "
     "TRANSCRIBE_FEATURE_DIARIZATION) to pre-check."},
};

// The body of transcribe_run; *started tells whether results were cleared (and compute
// resources may need releasing).
transcribe_status run_impl(transcribe_session* session, const float* samples, int32_t n_samples,
                           const transcribe_run_params* caller_params, bool* started) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The caller's struct is laid over initialised defaults, so fields beyond the size it declares
  // keep their default values. A struct larger than this one is copied only up to the size known
  // here, and struct_size is then set to describe the local copy.
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  if (caller_params != nullptr) {
    if (caller_params->struct_size < 68) return TRANSCRIBE_ERR_STRUCT_SIZE;
    std::memcpy(&params, caller_params, std::min<uint64_t>(caller_params->struct_size, sizeof params));
    params.struct_size = sizeof params;
  }
  // An active stream owns the session's state, so an offline run is refused before anything is
  // reset.
  if (session->stream_state == kStreamActive) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_model* model = session->model;
  const transcribe_arch_ops* ops = model != nullptr ? model->ops : nullptr;
  // The extension's declared size is checked before its type is read, and the architecture has to
  // accept that type for a run. Without an operations table the extension is not looked at.
  if (params.ext != nullptr && ops != nullptr) {
    const auto* header = static_cast<const transcribe_ext_header*>(params.ext);
    if (header->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (ops->ext_check == nullptr || !ops->ext_check(model, TRANSCRIBE_EXT_RUN, header->ext_type)) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  // Warnings come after validation, so a request refused there logs none. One refused by the
  // translate check or the architecture's own check below may already have logged them.
  transcribe_status status = validate_run_request(session, &params);
  if (status != TRANSCRIBE_OK) return status;
  if (model != nullptr) warn_unsupported_toggles(model, &params);
  if (params.task == TRANSCRIBE_TASK_TRANSLATE && (model == nullptr || model->capabilities.translate != 1)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
  }
  // The architecture's check comes last and sees the merged parameters, so it can rely on the
  // ranges and the general model checks having passed.
  if (ops != nullptr && ops->run_validate != nullptr) {
    status = ops->run_validate(session, &params);
    if (status != TRANSCRIBE_OK) return status;
  }
  *started = true;
  // Refusals above return with the last transcript still in place. From here on it is gone and
  // `started` is set, so the caller releases compute resources even when the architecture has no
  // run function.
  session_clear_results(session);
  session->truncated = false;
  session->aborted = false;
  session->stream_state = kStreamIdle;
  session->frontend_us = session->encode_us = session->decode_us = 0;
  if (ops == nullptr || ops->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  progress_begin(session);
  status = ops->run(session, samples, n_samples, &params);
  status = stopped_or(*session, status);
  // A truncated run still has a readable transcript, so it gets the length bound and the final
  // progress report as a success does. Other statuses skip both.
  if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
    const int64_t total_ms = samples_to_ms(session, n_samples);
    // A transcript beyond what any speech of this length gives is cut there, as a decode that
    // reaches its token cap is: the text up to the cut stays readable.
    if (bound_session_transcript(session, total_ms)) {
      log_printf(TRANSCRIBE_LOG_WARN,
                 "transcribe_run: the transcript of %lld ms of audio passed %zu bytes and was cut there",
                 static_cast<long long>(total_ms), transcript_byte_bound(total_ms));
      // Flag and status are raised together, so a caller reading either one learns of the cut.
      session->truncated = true;
      status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    }
    report_progress(session, total_ms, total_ms);
  }
  return status;
}

}  // namespace

// The first failing check decides the status: ranges, then timestamps, source language, target
// language and language pair. Without a model only the ranges can be checked, and the request
// passes.
transcribe_status validate_run_request(const transcribe_session* session, const transcribe_run_params* p) {
  // The unsigned cast lets one comparison cover both ends of a range: a task of -1 becomes
  // 4294967295 and fails the same test as 2.
  if (static_cast<uint32_t>(p->task) > 1 || static_cast<uint32_t>(p->timestamps) > 4 ||
      static_cast<uint32_t>(p->pnc) > 2 || static_cast<uint32_t>(p->itn) > 2 ||
      static_cast<uint32_t>(p->diarize) > 2) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const transcribe_model* model = session != nullptr ? session->model : nullptr;
  if (model == nullptr) return TRANSCRIBE_OK;
  // A word request (rank 2) on a model that stops at segments (rank 1) is refused, while a segment
  // request passes. Against a model kind ranked -1 even a request for none fails, as 0 is greater
  // than -1; only the default skips the comparison.
  if (p->timestamps != TRANSCRIBE_TIMESTAMPS_DEFAULT &&
      requested_rank(p->timestamps) > model_rank(model->capabilities.timestamp_kind)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  }
  // A null language is not checked, and an empty list means the model states no restriction.
  if (p->language != nullptr && !model->languages.empty() && !in_list(model->languages, p->language)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  // The target language matters only when translating; for other tasks it is ignored. The pair
  // check further needs both languages named.
  if (p->task == TRANSCRIBE_TASK_TRANSLATE && p->target_language != nullptr) {
    if (!model->target_languages.empty() && !in_list(model->target_languages, p->target_language)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (p->language != nullptr && !model_translation_pair_allowed(model, p->language, p->target_language)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
  }
  return TRANSCRIBE_OK;
}

void warn_unsupported_toggles(const transcribe_model* model, const transcribe_run_params* params) {
  const char* arch = (model->ops != nullptr && model->ops->name != nullptr) ? model->ops->name : "(unknown)";
  const char* variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
  for (const ToggleWarning& toggle : kToggleWarnings) {
    const int32_t value = params->*toggle.field;
    // A toggle left at its default asks for nothing, and a set feature bit means the model honours
    // it. Both explicit on and explicit off are warned about otherwise.
    if (value == TRANSCRIBE_TOGGLE_DEFAULT || ((model->features >> toggle.feature_bit) & 1u) != 0) continue;
    char message[512];
    std::snprintf(message, sizeof message, toggle.format, value == TRANSCRIBE_TOGGLE_ON ? "ON" : "OFF", arch,
                  variant);
    // The text is already formatted, so it goes through "%s"; a percent sign in a model's name
    // would otherwise be read as a conversion.
    log_printf(TRANSCRIBE_LOG_WARN, "%s", message);
  }
}

// Dereferences the session without a check. transcribe_run calls it only once `started` is set,
// which happens after the null check.
void session_release_compute(transcribe_session* session) {
  free_sched_and_ctx(&session->sched, &session->graph_ctx);
  session->release_compute();
}

// The session's truncated and aborted flags are not part of the record; a cut or stopped utterance
// is recognised by `status` alone.
UtteranceResult snapshot_utterance_result(const transcribe_session* s, int32_t status) {
  UtteranceResult r;
  r.tokens = s->tokens;
  r.words = s->words;
  r.segments = s->segments;
  r.speaker_segments = s->speaker_segments;
  r.text = s->text;
  r.raw_text = s->raw_text;
  r.language = s->language;
  r.timestamp_kind = s->timestamp_kind;
  r.valid = s->valid;
  r.status = status;
  r.frontend_us = s->frontend_us;
  r.encode_us = s->encode_us;
  r.decode_us = s->decode_us;
  return r;
}

UtteranceResult status_record(int32_t status) {
  UtteranceResult r;
  r.status = status;
  return r;
}

void utterance_results_push_back(transcribe_session* session, UtteranceResult result) {
  session->batch_results.push_back(std::move(result));
}

// Resets the record to a default one in place; the object itself stays the caller's. Null is
// ignored.
void utterance_result_destroy(UtteranceResult* result) {
  if (result != nullptr) *result = UtteranceResult{};
}

}  // namespace transcribe

extern "C" transcribe_status transcribe_run(transcribe_session* session, const float* samples,
                                            int32_t n_samples, const transcribe_run_params* params) {
  bool started = false;
  transcribe_status status = transcribe::contain_status(transcribe::kEntry, [&] {
    // Old batch records are dropped once the basic arguments hold, even if the request is refused
    // later. With a null or empty input they stay.
    if (session != nullptr && samples != nullptr && n_samples >= 1) session->batch_results.clear();
    return transcribe::run_impl(session, samples, n_samples, params, &started);
  });
  // The release runs outside the contained call so that it also follows a run that threw. It has
  // its own handler because no exception may cross the C boundary, and a failure here is reported
  // without changing the run's status.
  if (started) {
    try {
      transcribe::session_release_compute(session);
    } catch (...) {
      transcribe::report_current_exception(transcribe::kEntry);
    }
  }
  return status;
}
