#pragma once
// The transcription task: one per dictation stop. It stops the recorder, gets the transcript
// (from the live preview or by batch transcription), saves the recording beside it, processes
// the text, stores the history row and hands the text to the main thread for pasting. A
// session guard reports processing finished to the coordinator on every way out.
//
// Cancellation is cooperative: the audio recording manager's cancel generation is compared
// with the value captured at stop time at fixed checkpoints; a difference ends the task
// quietly, with no event, no history row and no paste.
//
// Threads: the task runs on a thread of its own (spawn_transcription_task), the WAV save on
// another, the paste on the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "src/app/app_handle.h"

namespace parlen {

class TranscriptionManager;
class AudioRecordingManager;
namespace history {
class HistoryManager;
}

// Sent with the warning text when a transcript was kept although the engine cut it short.
inline constexpr const char* kTranscriptionWarningEvent = "transcription-warning";

struct TranscriptionTaskInput {
  AppHandle* app = nullptr;
  std::string binding_id;
  bool post_process = false;
  bool live = false;
  std::shared_ptr<TranscriptionManager> transcription;
  std::shared_ptr<AudioRecordingManager> audio;
  std::shared_ptr<history::HistoryManager> history;
  // The audio recording manager's cancel generation when the stop began.
  uint64_t operation_generation = 0;
};

// Runs the task on a detached thread.
void spawn_transcription_task(TranscriptionTaskInput input);
// The task's body; blocking.
void run_transcription_task(TranscriptionTaskInput input);

// Reserves a recording file name in `folder` for a dictation stopped at `unix_seconds`:
// "parlen-{seconds}.wav", or "parlen-{seconds}-{n}.wav" (n = 1, 2, ...) when that is taken, so
// a second dictation within the same second never replaces the audio an earlier history row
// points to. The file is created empty (0600) with O_EXCL; the name is returned.
Result<std::string> reserve_recording_file(const std::filesystem::path& folder, int64_t unix_seconds);

// The bound of the wait for a live preview's final text.
inline constexpr std::chrono::seconds kLiveFinalizeBound{30};

}  // namespace parlen
