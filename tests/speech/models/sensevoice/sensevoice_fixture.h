// Tiny SenseVoice GGUF files written at test time, and test audio.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/speech/kit/gguf_fixture.h"

namespace sensevoice_test {

struct TinySenseVoice {
  int n_blocks = 2;
  int tp_blocks = 1;
  int d_model = 16;
  int n_heads = 2;
  int d_ff = 24;
  int kernel = 3;
  int num_mels = 8;
  int lfr_m = 3;
  int lfr_n = 2;
  int d_input() const { return num_mels * lfr_m; }
};

// Vocabulary: 0 "<blank>", 1..5 "<|zh|>" "<|en|>" "<|yue|>" "<|ja|>" "<|ko|>" (control),
// 6 "<|EMO|>" (control), then plain pieces.
std::vector<std::string> vocabulary();
constexpr int32_t kZhTag = 1;
constexpr int32_t kEnTag = 2;
constexpr int32_t kEmoTag = 6;
constexpr int32_t kHello = 7;  // "▁hello"
constexpr int32_t kWorld = 8;  // "▁world"
constexpr int32_t kBang = 9;   // "!"

// Writes the model; `edit` may change the fixture before it is written.
bool write_gguf(const TinySenseVoice& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit = {});

// Deterministic noisy tone of the given length.
std::vector<float> test_audio(double seconds, uint32_t seed = 3);

}  // namespace sensevoice_test
