#pragma once
// What tells the files a model was loaded from apart from what lies there now: each file's
// device, inode, size and modification time. A file copied over, cut short, replaced by a
// rename or removed reads differently, so the transcription manager can load the model again
// before a run instead of running on what the file no longer holds.

#include <filesystem>
#include <string>
#include <vector>

namespace parlen {

class ModelFileIdentity {
 public:
  // The identity of `path` now: the file itself, or every regular file below a model folder
  // (symbolic links followed, as the model hub's cache links its files). A path that cannot be
  // read has an identity too, unlike that of any readable file.
  static ModelFileIdentity of(const std::filesystem::path& path);

  bool operator==(const ModelFileIdentity& other) const = default;

 private:
  struct File {
    std::string name;  // relative to the model's folder; empty for a single-file model
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = -1;
    long long mtime_s = 0;
    long mtime_ns = 0;
    bool operator==(const File& other) const = default;
  };
  std::vector<File> files_;
  bool complete_ = true;  // false when a folder could not be read to its end
};

}  // namespace parlen
