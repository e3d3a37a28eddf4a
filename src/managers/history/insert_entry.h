#pragma once

#include <optional>
#include <string>

#include "src/managers/history/history_manager.h"

namespace parlen::history {

// Stores one dictation (unsaved, titled with the current local time), runs retention and
// announces the new entry with "history-update-payload". A retention failure is logged and
// does not undo or fail the insert: the stored row is returned and announced.
Result<HistoryEntry> insert_history_entry(const HistoryManager& manager, std::string file_name,
                                          std::string transcription_text, bool post_process_requested,
                                          std::optional<std::string> post_processed_text,
                                          std::optional<std::string> post_process_prompt);

}  // namespace parlen::history
