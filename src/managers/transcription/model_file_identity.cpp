#include "src/managers/transcription/model_file_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace parlen {

namespace {

namespace fs = std::filesystem;

// More files than any model folder holds; a folder beyond it is compared by its first ones.
constexpr size_t kMaxFolderFiles = 4096;

}  // namespace

ModelFileIdentity ModelFileIdentity::of(const fs::path& path) {
  ModelFileIdentity identity;
  auto entry = [](const fs::path& file, std::string name, File& out) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    out.name = std::move(name);
    out.device = static_cast<unsigned long long>(st.st_dev);
    out.inode = static_cast<unsigned long long>(st.st_ino);
    out.size = static_cast<long long>(st.st_size);
    out.mtime_s = static_cast<long long>(st.st_mtim.tv_sec);
    out.mtime_ns = st.st_mtim.tv_nsec;
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  };
  File top;
  if (!entry(path, "", top)) {
    identity.complete_ = false;
    return identity;
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    identity.files_.push_back(std::move(top));
    return identity;
  }
  // A folder's own times change only when names come or go; its files are what the model holds.
  fs::recursive_directory_iterator it(path, fs::directory_options::follow_directory_symlink, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (identity.files_.size() == kMaxFolderFiles) break;
    File file;
    const std::string name = it->path().lexically_relative(path).string();
    if (entry(it->path(), name, file) && fs::is_regular_file(it->path(), ec))
      identity.files_.push_back(std::move(file));
    ec.clear();
  }
  if (ec) identity.complete_ = false;
  std::sort(identity.files_.begin(), identity.files_.end(),
            [](const File& a, const File& b) { return a.name < b.name; });
  return identity;
}

}  // namespace parlen
