#pragma once
// One row of the history, its JSON form, and the payload of the history-update event.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "src/managers/history/sqlite_db.h"

namespace parlen::history {

struct HistoryEntry {
  int64_t id = 0;
  std::string file_name;  // the recording inside the recordings folder
  int64_t timestamp = 0;  // Unix seconds, UTC
  bool saved = false;     // kept by the user; retention never removes it
  std::string title;
  std::string transcription_text;  // empty for a failed transcription
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;

  bool operator==(const HistoryEntry&) const = default;
};

// The nine columns, in declared order, as every history query selects them.
inline constexpr std::string_view kEntryColumns =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
    "post_process_prompt, post_process_requested ";

// Builds an entry from the current row of a statement that returns the nine columns under
// their names, in any order. A missing column or a value of the wrong storage class fails.
Result<HistoryEntry> map_row(const SqliteStatement& row);

// The JSON object with the nine keys in declared order; absent texts are null.
nlohmann::ordered_json to_json(const HistoryEntry& entry);

// What changed in the history, as sent with "history-update-payload".
struct HistoryUpdatePayload {
  enum class Action { Added, Updated, Deleted, Toggled };
  Action action = Action::Added;
  std::optional<HistoryEntry> entry;  // added, updated
  int64_t id = 0;                     // deleted, toggled

  static HistoryUpdatePayload added(HistoryEntry e) { return {Action::Added, std::move(e), 0}; }
  static HistoryUpdatePayload updated(HistoryEntry e) { return {Action::Updated, std::move(e), 0}; }
  static HistoryUpdatePayload deleted(int64_t id) { return {Action::Deleted, std::nullopt, id}; }
  static HistoryUpdatePayload toggled(int64_t id) { return {Action::Toggled, std::nullopt, id}; }
};

inline constexpr std::string_view kHistoryUpdateEvent = "history-update-payload";

// {"action": ..., "entry": {...}} or {"action": ..., "id": n}.
nlohmann::ordered_json to_json(const HistoryUpdatePayload& payload);

struct PaginatedHistory {
  std::vector<HistoryEntry> entries;  // newest first
  bool has_more = false;
};

nlohmann::ordered_json to_json(const PaginatedHistory& page);

}  // namespace parlen::history
