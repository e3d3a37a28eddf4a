#pragma once
// Reading small files (settings, metadata, references) whole, with a limit on their size:
// a file that someone made huge, or a FIFO or device in its place, must not make the
// program allocate without bound or wait forever.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace parlen {

// The whole content of the regular file at `path`. Fails, with a text naming the path, when
// the file cannot be opened or read, is not a regular file, or holds more than `max_bytes`.
Result<std::string> read_small_file(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace parlen
