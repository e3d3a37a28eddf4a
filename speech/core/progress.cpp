/*
 * Keeps the callback, its user pointer and the last reported time on the session. A run resets
 * that time, and each accepted report raises it.
 */
#include "speech/core/progress.h"

#include <algorithm>

namespace transcribe {

int64_t samples_to_ms(const transcribe_session* session, int64_t n_samples) {
  int64_t rate = 16000;
  if (session != nullptr && session->model != nullptr && session->model->capabilities.sample_rate > 0)
    rate = session->model->capabilities.sample_rate;
  // Multiplying first keeps fractions of a second: 8000 samples at 16000 Hz give 500 ms, where
  // dividing first would give 0.
  return n_samples * 1000 / rate;
}

void progress_begin(transcribe_session* session) {
  // -1 lies below every clamped value, so a first report of 0 ms still gets through.
  session->progress_reported_ms = -1;
}

void report_progress(transcribe_session* session, int64_t processed_ms, int64_t total_ms) {
  if (session == nullptr || session->progress_callback == nullptr) return;
  total_ms = std::max<int64_t>(total_ms, 0);
  // Needs the total already raised to at least 0, because clamp requires its low bound not to
  // exceed its high one.
  processed_ms = std::clamp<int64_t>(processed_ms, 0, total_ms);
  if (processed_ms <= session->progress_reported_ms) return;
  // Stored before the callback runs, so a nested report of the same time returns early.
  session->progress_reported_ms = processed_ms;
  session->progress_callback(processed_ms, total_ms, session->progress_user_data);
}

}  // namespace transcribe

extern "C" transcribe_status transcribe_session_set_progress_callback(transcribe_session* session,
                                                                      transcribe_progress_callback callback,
                                                                      void* user_data) {
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  session->progress_callback = callback;
  session->progress_user_data = callback != nullptr ? user_data : nullptr;
  return TRANSCRIBE_OK;
}
