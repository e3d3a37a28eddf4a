#pragma once
// Retention: unsaved entries beyond the user's count or age limit are removed with their
// recordings. Runs after each insert and after each change of the limit or the period; it
// sends no event.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "src/managers/history/history_manager.h"

namespace parlen::history {

// Applies the rule of the stored settings (`recording_retention_period`, `history_limit`).
Status cleanup_history_entries(const HistoryManager& manager);

// Deletes each row, then its recording; stops at the first failed DELETE. Returns how many
// recording files were removed (missing ones are not counted).
Result<size_t> delete_history_row_and_wav(const HistoryManager& manager,
                                          const std::vector<std::pair<int64_t, std::string>>& rows);

}  // namespace parlen::history
