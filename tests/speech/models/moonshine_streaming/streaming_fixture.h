// Tiny streaming Moonshine GGUF files written at test time. The decoder is the moonshine
// test decoder (random or designed), with its own output head.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/moonshine/moonshine_fixture.h"

namespace streaming_test {

struct TinyStreaming {
  int enc_layers = 2;
  int d_model = 4 * moonshine_test::kVocab;  // encoder width; the decoder's is decoder.d_model
  int enc_heads = 4;
  int enc_head_dim = 8;  // heads x head width below d_model
  int enc_ffn = 48;
  int frame_len = 8;
  std::vector<int32_t> windows = {3, 2, 5, 1};  // (left, right) per layer
  int max_positions = 64;
  int pad_head_multiple = 0;
  float partial_rotary = 0.8f;
  bool adapter_proj = false;
  moonshine_test::TinyMoonshine decoder = [] {
    moonshine_test::TinyMoonshine m;
    m.partial_rotary = 0.8f;
    return m;
  }();
};

bool write_gguf(const TinyStreaming& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit = {});

}  // namespace streaming_test
