#pragma once
// A file mapped read-only into the process for as long as the object lives.
//
// Model weights are read in place from such a mapping: the pages are the kernel's page
// cache, shared by every process that maps the same file, and nothing is copied at load.
// The mapping is private and read-only, so a stray write faults instead of changing the
// file or what another model sees.

#include <cstddef>
#include <memory>
#include <string>

namespace transcribe {

class MappedFile {
 public:
  // The whole file, or null when it cannot be opened, is empty or cannot be mapped.
  static std::unique_ptr<MappedFile> open(const std::string& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MappedFile(unsigned char* data, size_t size) : data_(data), size_(size) {}

  unsigned char* data_;
  size_t size_;
};

}  // namespace transcribe
