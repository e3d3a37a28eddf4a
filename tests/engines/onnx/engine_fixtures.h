#pragma once
// What the ONNX engine tests share: the folder their tiny model folders are written to, and
// the test tone the designed fixtures decode.

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace parlen::onnx::engine_test {

inline const std::filesystem::path kFixtures = PARLEN_ONNX_FIXTURES_DIR;

// A quiet sine of `n` samples (about 127 Hz at 16 kHz).
inline std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return s;
}

}  // namespace parlen::onnx::engine_test
