/*
 * Ties what a loaded model reported to a stamp of the file it was loaded from, and keeps those
 * records as one JSON object. remember() takes the stamp and pairs it with the capabilities,
 * write_capability_memory() and read_capability_memory() carry the map to disk and back, and
 * still_holds() takes a fresh stamp and compares. Nothing is cached here: the caller holds the map
 * and decides when to save it and when to test a record.
 */
#include "src/managers/model/capability_memory.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "src/utils/atomic_file.h"
#include "src/utils/json_limits.h"
#include "src/utils/small_file.h"

namespace parlen {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Far above what a few hundred models' records take.
constexpr uint64_t kMaxMemoryBytes = 4u << 20;

// Two stamps are compared field by field for equality, so a change of either value makes a record
// stale.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified_ns = 0;
};

// Size and modification time of a file, or of a model folder (its size: the sum of its files).
std::optional<FileStamp> stamp_of(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error) return std::nullopt;
  FileStamp stamp;
  if (fs::is_directory(status)) {
    // The error_code overloads keep an unreadable folder from throwing. A failed step ends the
    // loop, and the check after it drops the partial sum, so an incomplete size is never recorded.
    for (auto it = fs::recursive_directory_iterator(path, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code entry_error;
      if (it->is_regular_file(entry_error)) stamp.size += it->file_size(entry_error);
    }
    if (error) return std::nullopt;
  } else {
    stamp.size = fs::file_size(path, error);
    if (error) return std::nullopt;
  }
  // For a folder this is the time of the folder itself, not the newest time among its files.
  const auto modified = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  // The count runs from the file clock's own epoch. It serves only to be compared with another
  // stamp made the same way.
  stamp.modified_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  return stamp;
}

}  // namespace

Result<CapabilityMemory> read_capability_memory(const fs::path& memory_file) {
  std::error_code error;
  if (!fs::exists(memory_file, error)) return CapabilityMemory{};
  auto text = read_small_file(memory_file, kMaxMemoryBytes);
  if (!text.ok()) return std::move(text).take_error();
  auto parsed = parse_json_within(*text, JsonLimits{kMaxMemoryBytes, 4});
  if (!parsed.ok()) return make_error(fmt::format("{}: {}", memory_file.string(), parsed.error()));
  const json& document = *parsed;
  if (!document.is_object()) return make_error(fmt::format("{} is not a JSON object", memory_file.string()));
  CapabilityMemory memory;
  for (const auto& [id, entry] : document.items()) {
    // A record that is not as written is left out; the next load writes it anew.
    try {
      // at() throws on a missing key and get() on a wrong type, both as json::exception. Because
      // the record joins the map only after its last field, a "streaming" that holds a string
      // drops that one model and leaves the others.
      RememberedCapabilities record;
      record.file = entry.at("file").get<std::string>();
      record.file_size = entry.at("file_size").get<uint64_t>();
      record.modified_ns = entry.at("modified_ns").get<int64_t>();
      record.capabilities.streaming = entry.at("streaming").get<bool>();
      record.capabilities.translation = entry.at("translation").get<bool>();
      record.capabilities.language_detection = entry.at("language_detection").get<bool>();
      record.capabilities.languages = entry.at("languages").get<std::vector<std::string>>();
      memory.emplace(id, std::move(record));
    } catch (const json::exception&) {
    }
  }
  return memory;
}

Status write_capability_memory(const fs::path& memory_file, const CapabilityMemory& memory) {
  json document = json::object();
  for (const auto& [id, record] : memory) {
    // These key names must match the ones read_capability_memory() asks for: a key renamed on one
    // side only makes every record be skipped on reading.
    document[id] = {{"file", record.file.string()},
                    {"file_size", record.file_size},
                    {"modified_ns", record.modified_ns},
                    {"streaming", record.capabilities.streaming},
                    {"translation", record.capabilities.translation},
                    {"language_detection", record.capabilities.language_detection},
                    {"languages", record.capabilities.languages}};
  }
  return write_file_atomically(memory_file, document.dump(2) + "\n");
}

std::optional<RememberedCapabilities> remember(const fs::path& model_file, LoadedCapabilities capabilities) {
  auto stamp = stamp_of(model_file);
  if (!stamp) return std::nullopt;
  return RememberedCapabilities{model_file, stamp->size, stamp->modified_ns, std::move(capabilities)};
}

// A file that is gone or cannot be read yields no stamp, which counts as changed. A record of size
// 1000 fails once the file has 1001 bytes, even with the same time.
bool still_holds(const RememberedCapabilities& record) {
  auto stamp = stamp_of(record.file);
  return stamp && stamp->size == record.file_size && stamp->modified_ns == record.modified_ns;
}

}  // namespace parlen
