/*
 * Turns history rows into entries, and entries, change notices and pages into JSON. Reading goes
 * by column name through small typed readers that check the stored type before taking the value,
 * and the first failure ends the row. Writing goes the other way with ordered objects, where the
 * order of the assignments is the order of the keys; notices and pages reuse the entry form.
 */
#include "src/managers/history/history_entry.h"

#include <fmt/format.h>

namespace parlen::history {

namespace {

// Indexed by SQLite's storage class codes, which run from 1 (integer) to 5 (null); slot 0 only
// fills the gap.
constexpr std::string_view kStorageClassNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};

Error conversion_error(int index, std::string_view name, int type, std::string_view wanted) {
  return make_error(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                kStorageClassNames[type], index, name, wanted));
}

// Borrows the statement and the name, so it must not outlive the reader call that made it.
struct Column {
  const SqliteStatement& row;
  std::string_view name;
  int index = -1;
  int type = 0;
};

Result<Column> column(const SqliteStatement& row, std::string_view name) {
  const int index = row.column_index(name);
  if (index < 0) return make_error(fmt::format("Invalid column name: {}", name));
  // The type is taken before any value is read, because SQLite no longer defines it once a read
  // has converted the value.
  return Column{row, name, index, row.column_type(index)};
}

Result<int64_t> read_int(const SqliteStatement& row, std::string_view name) {
  Result<Column> c = column(row, name);
  if (!c) return std::move(c).take_error();
  // SQLite would quietly convert on request, turning the text "abc" into 0; the check makes such a
  // row an error instead.
  if (c->type != SQLITE_INTEGER) return conversion_error(c->index, name, c->type, "Integer");
  return row.column_int64(c->index);
}

Result<std::optional<std::string>> read_optional_text(const SqliteStatement& row, std::string_view name) {
  Result<Column> c = column(row, name);
  if (!c) return std::move(c).take_error();
  // NULL is a success without a value, distinct from an empty text, which gives a present but
  // empty string.
  if (c->type == SQLITE_NULL) return std::optional<std::string>();
  if (c->type != SQLITE_TEXT) return conversion_error(c->index, name, c->type, "Text");
  return std::optional<std::string>(row.column_text(c->index));
}

Result<std::string> read_text(const SqliteStatement& row, std::string_view name) {
  Result<Column> c = column(row, name);
  if (!c) return std::move(c).take_error();
  // NULL fails here too, so a required text is never silently replaced by an empty one.
  if (c->type != SQLITE_TEXT) return conversion_error(c->index, name, c->type, "Text");
  return row.column_text(c->index);
}

// Indexed by the numeric value of HistoryUpdatePayload::Action, so both lists must keep the same
// order.
constexpr std::string_view kActionNames[] = {"added", "updated", "deleted", "toggled"};

}  // namespace

Result<HistoryEntry> map_row(const SqliteStatement& row) {
  HistoryEntry entry;
// The return inside leaves map_row itself at the first bad column, and the half-filled entry is
// dropped. The loop form gives each use its own scope for value and lets it end in a semicolon
// like a statement.
#define PARLEN_READ(field, reader, name)              \
  do {                                                \
    auto value = reader(row, name);                   \
    if (!value) return std::move(value).take_error(); \
    field = std::move(*value);                        \
  } while (0)
  PARLEN_READ(entry.id, read_int, "id");
  PARLEN_READ(entry.file_name, read_text, "file_name");
  PARLEN_READ(entry.timestamp, read_int, "timestamp");
  int64_t saved = 0;
  PARLEN_READ(saved, read_int, "saved");
  // The flag is stored as an integer; any value but 0 counts as true.
  entry.saved = saved != 0;
  PARLEN_READ(entry.title, read_text, "title");
  PARLEN_READ(entry.transcription_text, read_text, "transcription_text");
  PARLEN_READ(entry.post_processed_text, read_optional_text, "post_processed_text");
  PARLEN_READ(entry.post_process_prompt, read_optional_text, "post_process_prompt");
  int64_t requested = 0;
  PARLEN_READ(requested, read_int, "post_process_requested");
  entry.post_process_requested = requested != 0;
#undef PARLEN_READ
  return entry;
}

nlohmann::ordered_json to_json(const HistoryEntry& entry) {
  nlohmann::ordered_json j;
  j["id"] = entry.id;
  j["file_name"] = entry.file_name;
  j["timestamp"] = entry.timestamp;
  j["saved"] = entry.saved;
  j["title"] = entry.title;
  j["transcription_text"] = entry.transcription_text;
  // An absent text still writes its key, with null, so the object has the same keys for every
  // entry.
  j["post_processed_text"] =
      entry.post_processed_text ? nlohmann::ordered_json(*entry.post_processed_text) : nullptr;
  j["post_process_prompt"] =
      entry.post_process_prompt ? nlohmann::ordered_json(*entry.post_process_prompt) : nullptr;
  j["post_process_requested"] = entry.post_process_requested;
  return j;
}

nlohmann::ordered_json to_json(const HistoryUpdatePayload& payload) {
  nlohmann::ordered_json j;
  j["action"] = kActionNames[static_cast<size_t>(payload.action)];
  // The presence of the entry picks the form, not the action. deleted(7) has no entry and gives
  // {"action":"deleted","id":7}; with an entry, the payload's own id is not written.
  if (payload.entry) {
    j["entry"] = to_json(*payload.entry);
  } else {
    j["id"] = payload.id;
  }
  return j;
}

nlohmann::ordered_json to_json(const PaginatedHistory& page) {
  nlohmann::ordered_json j;
  // Set explicitly so that a page without entries gives [] and not a missing key.
  j["entries"] = nlohmann::ordered_json::array();
  for (const HistoryEntry& entry : page.entries) j["entries"].push_back(to_json(entry));
  j["has_more"] = page.has_more;
  return j;
}

}  // namespace parlen::history
