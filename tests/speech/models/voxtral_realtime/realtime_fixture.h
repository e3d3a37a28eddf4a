// Tiny voxtral_realtime models written as GGUF at test time: a byte-level tokenizer with
// the streaming control tokens, 20-ms audio tokens (4 mel hops of 80 samples), small
// widths, and a decoder that is either random or designed so that greedy decoding follows
// a chosen chain of tokens whatever the audio says.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace realtime_test {

// The first pieces of the vocabulary; the 256 byte pieces follow.
enum Piece : int32_t { kUnk = 0, kBos, kEos, kPad, kThe, kCat, kSat, kWords };
inline constexpr int32_t kVocab = kWords + 256;

using TensorSpec = speech_test::TensorSpec;

struct TinyRealtime {
  int32_t mels = 16;
  int32_t d = 8;  // encoder width
  int32_t heads = 2;
  int32_t enc_head_dim = 4;
  int32_t ff = 16;
  int32_t enc_layers = 2;
  int32_t enc_window = 8;
  int32_t downsample = 2;
  int32_t per_tok = 4;  // mel hops per audio token
  int32_t hidden = 32;  // >= the chain's ids, so that a designed chain reads one-hot embeddings
  int32_t intermediate = 24;
  int32_t dec_heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t dec_layers = 2;
  int32_t dec_window = 4096;
  int32_t max_positions = 8192;
  int32_t ada_hidden = 8;
  int32_t delay = 2;
  int matrix_type = 0;  // ggml type of the matrices; convolution kernels are F16 unless it is F32
  // Designed decoding: greedy decoding goes from each `from` token to its `to` token, and
  // stays on any other token. Random decoder weights when `random_decoder`.
  std::vector<std::pair<int32_t, int32_t>> chain = {{kPad, kThe}, {kThe, kCat}, {kCat, kSat}, {kSat, kEos}};
  bool random_decoder = false;
  uint32_t seed = 11;
};

// Samples per audio token and the prompt length of the tiny model.
inline int32_t samples_per_token(const TinyRealtime& m) {
  return m.per_tok * 80;
}
inline int32_t prompt_length(const TinyRealtime& m) {
  return 33 + m.delay;
}

std::vector<std::string> vocabulary();
std::vector<TensorSpec> tensors(const TinyRealtime& m);
void write_keys(const TinyRealtime& m, speech_test::GgufFixture& g);

// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// 16 kHz mono test audio, reproducible.
using speech_test::test_audio;

}  // namespace realtime_test
