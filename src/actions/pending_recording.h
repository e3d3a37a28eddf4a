#pragma once
// One dictation's recording on its way into the history. It is written under a temporary name
// ("<name>.part") while the transcript is made, and takes its reserved name only when its
// history row is stored; a dictation that ends any other way (cancelled, failed, killed) leaves
// neither a recording nor a row, and the start sweeps up after a killed process.
//
// Threads: the WAV is written on a thread of its own, started here; every member is called
// from the transcription task's thread. The destructor waits for the write.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/managers/history/history_entry.h"

namespace parlen {

namespace history {
class HistoryManager;
}

class PendingRecording {
 public:
  // Reserves the recording's name for a dictation stopped at `unix_seconds` and starts writing
  // a copy of `samples`.
  PendingRecording(std::shared_ptr<history::HistoryManager> history, int64_t unix_seconds,
                   const std::vector<float>& samples);
  ~PendingRecording();
  PendingRecording(const PendingRecording&) = delete;
  PendingRecording& operator=(const PendingRecording&) = delete;

  // Waits for the write and reads back the sample count its header declares; a failure is
  // logged ("Failed to save WAV file: ...", "WAV verification failed: ...") and false returned.
  bool finish();
  // Stores the history row (after a successful finish) and gives the recording its name.
  Result<history::HistoryEntry> store(std::string transcription_text, bool post_process_requested,
                                      std::optional<std::string> post_processed_text,
                                      std::optional<std::string> post_process_prompt);

 private:
  std::filesystem::path staged_path() const;

  std::shared_ptr<history::HistoryManager> history_;
  std::string file_name_;  // empty when no name could be reserved
  std::future<Status> write_;
  size_t expected_ = 0;
  bool stored_ = false;
};

}  // namespace parlen
