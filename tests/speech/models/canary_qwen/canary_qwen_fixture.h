// Tiny canary_qwen models written as GGUF at test time: 128 mel bands (the only geometry
// the encoder accepts), small widths, a byte-level BPE vocabulary that spells the chat
// prompt, random encoder weights, and a decoder that is either random or designed so that
// greedy decoding follows a chosen chain of tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {
class GgufFixture;
}

namespace canary_qwen_test {

// Vocabulary of the tiny models; the byte-level letters of the prompt follow kFirstLetter.
enum Piece : int32_t {
  kEos = 0,
  kImStart,
  kImEnd,
  kAudio,
  kUser,
  kAssistant,
  kThe,
  kCat,
  kSat,
  kFirstLetter,
};

// Index of the byte-level piece of one prompt character ('\n' and ' ' included).
int32_t letter(char c);
int32_t vocab_size();

using TensorSpec = speech_test::TensorSpec;

struct TinyCanaryQwen {
  int32_t channels = 2;
  int32_t d = 8;  // encoder width
  int32_t heads = 2;
  int32_t ff = 16;
  int32_t kernel = 3;
  int32_t enc_layers = 2;
  int32_t hidden = 32;  // >= the vocabulary, so that a designed chain reads one-hot embeddings
  int32_t n_heads = 4;
  int32_t n_kv_heads = 2;
  int32_t head_dim = 8;
  int32_t intermediate = 32;  // >= the vocabulary: one designed unit per token
  int32_t dec_layers = 2;
  int32_t max_position = 4096;
  int matrix_type = 0;  // ggml type of the linear matrices
  int conv_type = 1;    // ggml type of the convolution-module kernels (F16 by default)
  // Designed decoding: greedy decoding goes from each `from` token to its `to` token, and
  // from any other token to the end of text. Random decoder weights when `random_decoder`.
  std::vector<std::pair<int32_t, int32_t>> chain = {{kFirstLetter + 4, kThe}, {kThe, kCat}, {kCat, kSat}};
  bool random_decoder = false;
  uint32_t seed = 17;
};

std::vector<std::string> vocabulary();
std::vector<TensorSpec> tensors(const TinyCanaryQwen& m);

void write_keys(const TinyCanaryQwen& m, speech_test::GgufFixture& g);
// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// 16 kHz mono test audio, reproducible.
std::vector<float> test_audio(double seconds, uint32_t seed = 3);

}  // namespace canary_qwen_test
