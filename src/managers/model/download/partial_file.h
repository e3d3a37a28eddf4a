#pragma once
// The writer of a download's partial file. The default one writes with POSIX calls; tests
// put a writer in its place that runs out of space.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace parlen {

class PartialFileWriter {
 public:
  virtual ~PartialFileWriter() = default;
  // Writes all of `bytes` or fails with the operating system's text; what was written stays.
  virtual Status write(std::string_view bytes) = 0;
};

// `truncate`: create or empty the file (mode 0666 before the umask); otherwise append to an
// existing file, which is not created.
using PartialFileOpener = std::function<Result<std::unique_ptr<PartialFileWriter>>(
    const std::filesystem::path& path, bool truncate)>;

Result<std::unique_ptr<PartialFileWriter>> open_partial_file(const std::filesystem::path& path,
                                                             bool truncate);

// Writes at `offset` of an open descriptor, all of `bytes`, retrying short writes.
Status write_all_at(int fd, std::string_view bytes, uint64_t offset);

// The text of errno, as the operating system words it.
std::string os_error_text(int error_number);

}  // namespace parlen
