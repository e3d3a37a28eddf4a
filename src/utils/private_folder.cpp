/*
 * Creates a folder with its missing parents, then narrows the last one to its owner.
 */
#include "src/utils/private_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace parlen {

Status create_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_error(fmt::format("cannot create folder {}: {}", folder.string(), ec.message()));
  // Needed even after a fresh creation, because create_directories leaves an existing folder's
  // mode alone.
  if (::chmod(folder.c_str(), S_IRWXU) != 0)
    return make_error(
        fmt::format("cannot make folder {} owner-only: {}", folder.string(), std::strerror(errno)));
  return {};
}

}  // namespace parlen
