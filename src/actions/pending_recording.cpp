/*
 * Writes a dictation's samples to a staged WAV in the background, verifies the result, and ties
 * the file's survival to its history row. The constructor reserves a name and starts the write,
 * finish() collects and checks it, and store() inserts the row. Unless store() succeeded, the
 * destructor deletes what was created.
 */
#include "src/actions/pending_recording.h"

#include <fmt/format.h>

#include <exception>

#include "src/actions/transcription_task.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/audio_toolkit/audio/wav_reader.h"
#include "src/managers/history/history_manager.h"
#include "src/managers/history/insert_entry.h"
#include "src/managers/history/recording_file_name.h"
#include "src/utils/exception_text.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib::actions";

}  // namespace

PendingRecording::PendingRecording(std::shared_ptr<history::HistoryManager> history, int64_t unix_seconds,
                                   const std::vector<float>& samples)
    : history_(std::move(history)), expected_(samples.size()) {
  auto reserved = reserve_recording_file(history_->recordings_dir(), unix_seconds);
  if (!reserved.ok()) {
    // An already completed future carries the reservation error, so finish() reports it just like
    // a failed write.
    std::promise<Status> failed;
    failed.set_value(make_error(reserved.error()));
    write_ = failed.get_future();
    return;
  }
  file_name_ = reserved.value();
  // The thread owns its path and samples, because the caller may move its own vector into the
  // transcriber meanwhile. file_name_ must be set before staged_path() is called here.
  write_ = std::async(std::launch::async, [path = staged_path(), copy = samples]() mutable {
    return audio::save_wav_file(std::move(path), std::move(copy));
  });
}

PendingRecording::~PendingRecording() {
  // finish() uses up the future, so it is still valid only if finish() never ran. Without the
  // wait, the writer could create the staged file after its removal below.
  if (write_.valid()) write_.wait();
  if (stored_ || file_name_.empty()) return;
  std::error_code ec;
  // The error_code overloads do not throw, and a file that is already gone is no problem.
  std::filesystem::remove(staged_path(), ec);
  std::filesystem::remove(history_->get_audio_file_path(file_name_), ec);
}

std::filesystem::path PendingRecording::staged_path() const {
  return history_->get_audio_file_path(file_name_ + std::string(history::kStagedRecordingSuffix));
}

bool PendingRecording::finish() {
  Status saved;
  try {
    // get() rethrows what the writer threw and invalidates the future, so finish() can run only
    // once.
    saved = write_.get();
  } catch (...) {
    LOG_ERROR(kTarget, "WAV save task panicked: {}", exception_text(std::current_exception()));
    return false;
  }
  if (!saved.ok()) {
    LOG_ERROR(kTarget, "Failed to save WAV file: {}", saved.error());
    return false;
  }
  auto read = read_wav_samples(staged_path());
  if (!read.ok()) {
    LOG_ERROR(kTarget, "WAV verification failed: {}", read.error());
    return false;
  }
  // A readable file can still be short: with 16000 samples expected and 15872 read, the recording
  // is rejected.
  if (read.value().size() != expected_) {
    LOG_ERROR(kTarget, "WAV verification failed: {}",
              fmt::format("WAV sample count mismatch: expected {}, got {}", expected_, read.value().size()));
    return false;
  }
  return true;
}

Result<history::HistoryEntry> PendingRecording::store(std::string transcription_text,
                                                      bool post_process_requested,
                                                      std::optional<std::string> post_processed_text,
                                                      std::optional<std::string> post_process_prompt) {
  auto row = history::insert_history_entry(*history_, file_name_, std::move(transcription_text),
                                           post_process_requested, std::move(post_processed_text),
                                           std::move(post_process_prompt), staged_path());
  // A failed insert leaves this false, so the destructor removes both the staged and the reserved
  // file.
  stored_ = row.ok();
  return row;
}

}  // namespace parlen
