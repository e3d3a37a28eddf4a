#pragma once
// The history commands of the front-end: paging, keeping, deleting, recording paths, the
// limit and retention settings, and re-transcription. Each returns its reply value or the
// error text the front-end shows; the command bridge decodes the arguments beforehand.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/managers/history/history_entry.h"
#include "src/managers/history/history_manager.h"

namespace parlen::commands {

Result<history::PaginatedHistory> get_history_entries(const history::HistoryManager& history_manager,
                                                      std::optional<int64_t> cursor,
                                                      std::optional<uint64_t> limit);
Status toggle_history_entry_saved(const history::HistoryManager& history_manager, int64_t id);
Status delete_history_entry(const history::HistoryManager& history_manager, int64_t id);
// The path of a recording for the front-end to open; "Invalid file path" for anything but a
// single plain file name.
Result<std::string> get_audio_file_path(const history::HistoryManager& history_manager,
                                        std::string_view file_name);

// Store the new value, then trim the history at once. A failed trim is the reply, while the
// new value stays stored.
Status update_history_limit(AppHandle& app, const history::HistoryManager& history_manager, uint64_t limit);
Status update_recording_retention_period(AppHandle& app, const history::HistoryManager& history_manager,
                                         std::string_view period);

// What re-transcription needs of the transcription manager.
class SampleTranscriber {
 public:
  virtual ~SampleTranscriber() = default;
  // Starts loading the selected model in the background unless it is loaded or loading.
  virtual void initiate_model_load() = 0;
  // Blocking; waits for a model load in progress. The result is the cleaned transcript.
  virtual Result<std::string> transcribe_samples(std::vector<float> samples) = 0;
};

// What re-transcription needs of the post-processing step, which never fails.
struct PostProcessOutcome {
  std::string final_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
};
class PostProcessStep {
 public:
  virtual ~PostProcessStep() = default;
  virtual PostProcessOutcome post_process_transcription(AppHandle& app, const std::string& transcript,
                                                        bool post_process_requested) = 0;
};

// Reads the entry's recording, transcribes it with the selected model on a thread of its own,
// post-processes it when the dictation asked for that, and replaces the entry's texts.
Status retry_history_entry_transcription(AppHandle& app, const history::HistoryManager& history_manager,
                                         std::shared_ptr<SampleTranscriber> transcription_manager,
                                         PostProcessStep& post_process, int64_t id);

}  // namespace parlen::commands
