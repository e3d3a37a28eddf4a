// Tiny granite models written as GGUF at test time: a byte-level tokenizer holding the
// chat pieces, small widths everywhere, a random encoder and projector, and a decoder that
// is either random or designed so that greedy decoding follows a chosen chain of tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace granite_test {

// The first pieces of the vocabulary; the 256 byte pieces follow.
enum Piece : int32_t {
  kUnk = 0,
  kBos,
  kEot,  // <|end_of_text|>, the end-of-sequence id
  kPad,
  kAudio,
  kSor,  // <|start_of_role|>
  kEor,  // <|end_of_role|>
  kHello,
  kWorld,
  kBonjour,
  kTag,   // " [T:45]"
  kSpk1,  // "[Speaker 1]:"
  kWords
};
inline constexpr int32_t kVocab = kWords + 256;
// The id of a byte piece.
inline constexpr int32_t byte_id(unsigned char b) {
  return kWords + b;
}

using TensorSpec = speech_test::TensorSpec;

struct TinyGranite {
  int32_t mels = 8;  // input rows of 2 * mels
  int32_t enc_hidden = 8;
  int32_t enc_heads = 2;
  int32_t enc_layers = 3;
  int32_t ctc_classes = 5;
  int32_t ff_mult = 2;
  int32_t conv_kernel = 3;
  int32_t conv_expansion = 2;
  int32_t max_pos_emb = 4;
  int32_t context_size = 3;
  std::vector<int32_t> cat_layers = {1};
  int32_t proj_layers = 2;
  int32_t proj_hidden = 8;
  int32_t proj_intermediate = 12;
  int32_t proj_heads = 2;
  int32_t window = 6;
  int32_t downsample = 2;
  int32_t hidden = 32;  // >= the chain's ids modulo hidden, so a designed chain reads one-hot embeddings
  int32_t intermediate = 24;
  int32_t dec_heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t dec_layers = 2;
  int32_t max_positions = 1024;
  float embedding_multiplier = 1.0f;
  float attention_multiplier = 0.25f;
  float residual_multiplier = 1.0f;
  float logits_scaling = 1.0f;
  bool tied = false;
  bool role_pieces = true;  // the tokenizer holds <|start_of_role|> and <|end_of_role|>
  std::string variant;      // stt.variant, absent when empty
  int matrix_type = 0;      // ggml type of the matrices; kernels are F16 unless it is F32
  // Designed decoding: greedy decoding goes from each `from` token to its `to` token, and
  // from any other token to end of text. Random decoder weights when `random_decoder`.
  std::vector<std::pair<int32_t, int32_t>> chain = {{kEor, kHello}, {kHello, kWorld}, {kWorld, kEot}};
  bool random_decoder = false;
  uint32_t seed = 7;
};

std::vector<std::string> vocabulary(bool role_pieces = true);
std::vector<TensorSpec> tensors(const TinyGranite& m);
void write_keys(const TinyGranite& m, speech_test::GgufFixture& g);

// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// 16 kHz mono test audio, reproducible.
using speech_test::test_audio;

}  // namespace granite_test
