#pragma once
// Loaders that take a path get each fuzz input as a file of their own process.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace parlen_fuzz {

// Writes the input to this process's scratch file and returns its path ("" on failure).
inline std::string write_input_file(const char* suffix, const uint8_t* data, size_t size) {
  const std::string path = "/tmp/parlen-fuzz-" + std::to_string(::getpid()) + suffix;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  return written ? path : "";
}

}  // namespace parlen_fuzz
