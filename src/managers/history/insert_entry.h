#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "src/managers/history/history_manager.h"

namespace parlen::history {

// Stores one dictation (unsaved, titled with the current local time), runs retention and
// announces the new entry with "history-update-payload". A retention failure is logged and
// does not undo or fail the insert: the stored row is returned and announced.
//
// With `staged_recording`, the recording waits under that name until the row is stored and is
// then renamed to `file_name` in the recordings folder, before retention may remove it; if it
// cannot be, the row is deleted again and the error returned, so neither outlives the other.
Result<HistoryEntry> insert_history_entry(
    const HistoryManager& manager, std::string file_name, std::string transcription_text,
    bool post_process_requested, std::optional<std::string> post_processed_text,
    std::optional<std::string> post_process_prompt,
    std::optional<std::filesystem::path> staged_recording = std::nullopt);

}  // namespace parlen::history
