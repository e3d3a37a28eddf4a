#pragma once
// Text stabilisation of streams: splitting the architecture's current hypothesis into a
// committed part (only grows) and a pending part, and the per-call update record.

#include <string>

#include "speech/core/model.h"

namespace transcribe {

struct StabilityStyle {
  const char* architecture;
  int style;  // 1 or 2: the architecture reports stable counts itself
};

// Architectures that report their own stable counts instead of relying on agreement.
extern const StabilityStyle FAMILY_STABILITY_TABLE[];
extern const size_t FAMILY_STABILITY_TABLE_SIZE;

struct StabilizeResult {
  bool committed_changed = false;
  bool pending_changed = false;
};

StabilizeResult stream_stabilize_text(transcribe_session* session, bool final);

void stream_fill_update(transcribe_session* session, transcribe_stream_update* update,
                        int32_t previous_revision, const std::string& previous_text, bool previous_valid,
                        bool committed_changed, bool pending_changed);

// The part of an update a family that reports its own stable counts fills: whether the
// results changed, the revision, and the audio fed, processed and still waiting in ms.
void stream_report_progress(const transcribe_session& s, transcribe_stream_update* update, bool changed);

// Every result so far is final: all the audio fed counts as processed and every token, word
// and segment as stable.
void stream_commit_all(transcribe_session& s);

}  // namespace transcribe
