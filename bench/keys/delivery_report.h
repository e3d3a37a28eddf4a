#pragma once
// What every delivery row of keys_bench hands to the paste step, and how it prints its figure.

#include <cstdio>
#include <string>

namespace parlen::bench {

// 500 characters of plain ASCII prose.
inline std::string delivery_transcript() {
  std::string transcript;
  while (transcript.size() < 500) transcript += "The quick brown fox jumps over the lazy dog. ";
  transcript.resize(500);
  return transcript;
}

inline void print_delivery(const char* method, double delivered_ms, double returned_ms, bool ok) {
  std::printf("%-16s 500 characters: delivered in %.0f ms (paste call returned after %.0f ms)%s\n", method,
              delivered_ms, returned_ms, ok ? "" : " FAILED");
}

}  // namespace parlen::bench
