#pragma once
// What the ONNX engine tests share: the folder their tiny model folders are written to, the
// loader that opens one of them, and the test signals the designed fixtures decode.

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace parlen::onnx::engine_test {

inline const std::filesystem::path kFixtures = PARLEN_ONNX_FIXTURES_DIR;

// One second of a constant level at 16 kHz.
inline const std::vector<float> kSecond(16000, 0.1f);

// Loads the fixture folder `folder` with `Engine::load`, failing the test (not aborting it)
// when the engine will not open.
template <class Engine, class... Options>
Engine load_fixture(const char* folder, Options&&... options) {
  auto engine = Engine::load(kFixtures / folder, std::forward<Options>(options)...);
  EXPECT_TRUE(engine.ok()) << engine.error().display();
  return std::move(engine).value();
}

// A quiet sine of `n` samples (about 127 Hz at 16 kHz).
inline std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return s;
}

}  // namespace parlen::onnx::engine_test
