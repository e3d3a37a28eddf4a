// Tiny voxtral models written as GGUF at test time: a byte-level tokenizer holding the chat
// control tokens, 0.1-second chunks of 20 mel frames (5 audio tokens each), small widths,
// random encoder and projector, and a decoder that is either random or designed so that
// greedy decoding follows a chosen chain of tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace voxtral_test {

// The first pieces of the vocabulary; the 256 byte pieces follow.
enum Piece : int32_t {
  kUnk = 0,
  kBos,
  kEos,
  kInst,
  kInstEnd,
  kBeginAudio,
  kTranscribe,
  kAudio,
  kThe,
  kCat,
  kSat,
  kLe,
  kChat,
  kWords
};
inline constexpr int32_t kVocab = kWords + 256;

using TensorSpec = speech_test::TensorSpec;

struct TinyVoxtral {
  int32_t mels = 16;
  int32_t d = 8;  // encoder width
  int32_t heads = 2;
  int32_t ff = 16;
  int32_t enc_layers = 2;
  int32_t source_positions = 10;  // encoder frames per chunk: 20 mel frames of hop 80
  int32_t downsample = 2;
  int32_t hidden = 32;  // >= the chain's ids, so that a designed chain reads one-hot embeddings
  int32_t intermediate = 24;
  int32_t dec_heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t dec_layers = 2;
  int32_t max_positions = 1024;
  int32_t chunk_samples = 1600;
  int matrix_type = 0;  // ggml type of the matrices; convolution kernels are F16 unless it is F32
  // Designed decoding: greedy decoding goes from each `from` token to its `to` token, and
  // from any other token to eos. Random decoder weights when `random_decoder`.
  std::vector<std::pair<int32_t, int32_t>> chain = {{kTranscribe, kThe}, {kThe, kCat},    {kCat, kSat},
                                                    {kSat, kEos},        {kInstEnd, kLe}, {kLe, kChat},
                                                    {kChat, kEos}};
  bool random_decoder = false;
  uint32_t seed = 7;
};

std::vector<std::string> vocabulary();
std::vector<TensorSpec> tensors(const TinyVoxtral& m);
void write_keys(const TinyVoxtral& m, speech_test::GgufFixture& g);

// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// 16 kHz mono test audio, reproducible.
using speech_test::test_audio;

}  // namespace voxtral_test
