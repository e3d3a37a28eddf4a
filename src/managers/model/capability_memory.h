#pragma once
// What the speech library reported of a model the last time it loaded it, kept in the data
// folder ("model_capabilities.json"), so that a later start knows the model's languages and
// translation before it loads again: a model's file does not always say what the library makes
// of it (a whisper file without the capability keys translates all the same). A record holds
// while the model's file keeps the size and modification time it had at that load.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace parlen {

struct LoadedCapabilities {
  bool streaming = false;
  bool translation = false;
  bool language_detection = false;
  std::vector<std::string> languages;
  bool operator==(const LoadedCapabilities&) const = default;
};

struct RememberedCapabilities {
  std::filesystem::path file;  // the model file (or folder) that was loaded
  uint64_t file_size = 0;
  int64_t modified_ns = 0;  // its modification time, nanoseconds since 1970
  LoadedCapabilities capabilities;
};

using CapabilityMemory = std::map<std::string, RememberedCapabilities>;  // by model id

// The file's records; an absent file is an empty memory, an unreadable one an error.
Result<CapabilityMemory> read_capability_memory(const std::filesystem::path& memory_file);
// Replaces the file whole, readable by its owner only.
Status write_capability_memory(const std::filesystem::path& memory_file, const CapabilityMemory& memory);

// A record of `capabilities` for `model_file` as it is on disk now; none when it cannot be read.
std::optional<RememberedCapabilities> remember(const std::filesystem::path& model_file,
                                               LoadedCapabilities capabilities);
// Whether the record's file is still the one that was loaded.
bool still_holds(const RememberedCapabilities& record);

}  // namespace parlen
