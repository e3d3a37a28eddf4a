#pragma once
// Progress of offline runs, told to the callback set by
// transcribe_session_set_progress_callback.

#include <cstdint>

#include "speech/core/model.h"

namespace transcribe {

// Milliseconds of audio in n_samples at the model's sample rate (16 kHz when it names none).
int64_t samples_to_ms(const transcribe_session* session, int64_t n_samples);

// Forgets what the last run reported; called as a run starts.
void progress_begin(transcribe_session* session);

// Tells the callback, if there is one, that processed_ms of total_ms are transcribed.
// Clamped to [0, total_ms]; a value not beyond the last one reported in this run is not
// told again, so the callback only ever sees progress.
void report_progress(transcribe_session* session, int64_t processed_ms, int64_t total_ms);

}  // namespace transcribe
