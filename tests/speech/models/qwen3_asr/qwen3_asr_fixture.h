// Tiny qwen3_asr models written as GGUF at test time: a byte-level tokenizer holding the
// chat pieces, chunks of 20 mel frames (3 audio tokens each), small widths, a random
// encoder, and a decoder that is either random or designed so that greedy decoding
// follows a chosen chain of tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace qwen3_asr_test {

// The first pieces of the vocabulary; the byte pieces not among them follow.
enum Piece : int32_t {
  kEos = 0,
  kImStart,
  kImEnd,
  kAudioStart,
  kAudioEnd,
  kAudioPad,
  kAsrText,
  kNewline,
  kSystem,
  kUser,
  kAssistant,
  kLanguage,
  kEnglish,
  kGerman,
  kThe,
  kCat,
  kSat,
  kLoop,
  kWords
};

std::vector<std::string> vocabulary();
int32_t vocab_size();

using TensorSpec = speech_test::TensorSpec;

struct TinyQwenAsr {
  int32_t mels = 16;
  int32_t d = 8;  // encoder width
  int32_t heads = 2;
  int32_t ff = 16;
  int32_t enc_layers = 2;
  int32_t downsample = 4;  // convolution channels
  int32_t n_window = 10;   // chunks of 20 frames
  int32_t hidden = 32;     // >= every chain id, so that the designed chain reads one-hot rows
  int32_t intermediate = 32;
  int32_t dec_heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t dec_layers = 2;
  int32_t max_positions = 1024;
  int matrix_type = 0;  // ggml type of the matrices; convolution kernels are F16 unless it is F32
  // Designed decoding: greedy decoding goes from each `from` token to its `to` token and
  // from any other token to eos. Random decoder weights when `random_decoder`.
  std::vector<std::pair<int32_t, int32_t>> chain = {
      {kNewline, kLanguage}, {kLanguage, kEnglish}, {kEnglish, kAsrText}, {kAsrText, kThe},
      {kThe, kCat},          {kCat, kSat},          {kSat, kEos}};
  bool random_decoder = false;
  uint32_t seed = 7;
};

std::vector<TensorSpec> tensors(const TinyQwenAsr& m);
void write_keys(const TinyQwenAsr& m, speech_test::GgufFixture& g);

// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// 16 kHz mono test audio, reproducible.
using speech_test::test_audio;

}  // namespace qwen3_asr_test
