#include "src/commands/history/history_commands.h"

#include <fmt/format.h>

#include <exception>
#include <future>

#include "base/utf8.h"
#include "src/audio_toolkit/audio/wav_reader.h"
#include "src/managers/history/recording_file_name.h"
#include "src/managers/history/retention.h"
#include "src/settings/settings_store.h"

namespace parlen::commands {

using history::HistoryManager;

namespace {

struct PeriodName {
  std::string_view text;
  RecordingRetentionPeriod period;
};
constexpr PeriodName kPeriods[] = {
    {"never", RecordingRetentionPeriod::Never},
    {"preserve_limit", RecordingRetentionPeriod::PreserveLimit},
    {"days3", RecordingRetentionPeriod::Days3},
    {"weeks2", RecordingRetentionPeriod::Weeks2},
    {"months3", RecordingRetentionPeriod::Months3},
};

}  // namespace

Result<history::PaginatedHistory> get_history_entries(const HistoryManager& history_manager,
                                                      std::optional<int64_t> cursor,
                                                      std::optional<uint64_t> limit) {
  return history_manager.get_history_entries(cursor, limit);
}

Status toggle_history_entry_saved(const HistoryManager& history_manager, int64_t id) {
  return history_manager.toggle_saved_status(id);
}

Status delete_history_entry(const HistoryManager& history_manager, int64_t id) {
  return history_manager.delete_entry(id);
}

Result<std::string> get_audio_file_path(const HistoryManager& history_manager, std::string_view file_name) {
  if (!history::is_plain_file_name(file_name)) return make_error("Invalid file path");
  const std::string path = history_manager.get_audio_file_path(file_name).string();
  if (!is_valid_utf8(path)) return make_error("Invalid file path");
  return path;
}

Status update_history_limit(AppHandle& app, const HistoryManager& history_manager, uint64_t limit) {
  AppSettings settings = load_stored_settings(app);
  settings.history_limit = limit;
  write_settings(app, settings);
  return history::cleanup_history_entries(history_manager);
}

Status update_recording_retention_period(AppHandle& app, const HistoryManager& history_manager,
                                         std::string_view period) {
  const PeriodName* match = nullptr;
  for (const PeriodName& p : kPeriods)
    if (p.text == period) match = &p;
  if (!match) return make_error(fmt::format("Invalid retention period: {}", period));
  AppSettings settings = load_stored_settings(app);
  settings.recording_retention_period = match->period;
  write_settings(app, settings);
  return history::cleanup_history_entries(history_manager);
}

Status retry_history_entry_transcription(AppHandle& app, const HistoryManager& history_manager,
                                         std::shared_ptr<SampleTranscriber> transcription_manager,
                                         PostProcessStep& post_process, int64_t id) {
  Result<std::optional<history::HistoryEntry>> found = history_manager.get_entry_by_id(id);
  if (!found) return std::move(found).take_error();
  if (!found->has_value()) return make_error(fmt::format("History entry {} not found", id));
  const history::HistoryEntry entry = std::move(**found);

  // The name comes from the database: only a plain name inside the recordings folder is read.
  if (!history::is_plain_file_name(entry.file_name))
    return make_error(fmt::format("Failed to load audio: invalid recording file name '{}'", entry.file_name));
  Result<std::vector<float>> samples = read_wav_samples(history_manager.get_audio_file_path(entry.file_name));
  if (!samples) return make_error(fmt::format("Failed to load audio: {}", samples.error()));
  if (samples->empty()) return make_error("Recording has no audio samples");

  transcription_manager->initiate_model_load();
  // Speech recognition runs on a thread of its own, which holds its own reference to the
  // transcription manager; the command only waits for it.
  std::future<Result<std::string>> task = std::async(
      std::launch::async, [transcriber = transcription_manager, audio = std::move(*samples)]() mutable {
        return transcriber->transcribe_samples(std::move(audio));
      });
  std::optional<Result<std::string>> transcribed;
  try {
    transcribed.emplace(task.get());
  } catch (const std::exception& e) {
    return make_error(fmt::format("Transcription task panicked: {}", e.what()));
  } catch (...) {
    return make_error("Transcription task panicked: unknown failure");
  }
  if (!*transcribed) return std::move(*transcribed).take_error();
  const std::string text = std::move(**transcribed);
  if (text.empty()) return make_error("Recording contains no speech");

  PostProcessOutcome processed =
      post_process.post_process_transcription(app, text, entry.post_process_requested);
  Result<history::HistoryEntry> updated = history_manager.update_transcription(
      id, text, processed.post_processed_text, processed.post_process_prompt);
  if (!updated) return std::move(updated).take_error();
  return {};
}

}  // namespace parlen::commands
