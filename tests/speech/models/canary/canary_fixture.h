// Tiny canary models written as GGUF at test time: 128 mel bands (the only geometry the
// encoder accepts), small widths, random encoder weights, and a decoder that is either
// random or designed so that greedy decoding follows a chosen chain of tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"
#include "tests/speech/kit/wav_writer.h"

namespace canary_test {

// Vocabulary of the tiny models.
enum Piece : int32_t {
  kUnk = 0,
  kEos,
  kSot,
  kPad,
  kEn,
  kDe,
  kTranscribe,
  kTranslate,
  kPnc,
  kNoPnc,
  kThe,
  kCat,
  kSat,
  kStartOfContext,
  kEmotion,
  kNoItn,
  kNoTimestamp,
  kNoDiarize,
  kSpace,
  kKatze,
  kVocab
};

using TensorSpec = speech_test::TensorSpec;

struct TinyCanary {
  std::string prompt_format = "canary";
  bool single_sp = false;
  int32_t channels = 2;
  int32_t d = 8;  // encoder width
  int32_t heads = 2;
  int32_t ff = 16;
  int32_t kernel = 3;
  int32_t enc_layers = 2;
  bool projection = true;  // encoder-to-decoder projection d -> dec_d
  int32_t dec_d = 32;      // >= kVocab, so that a designed chain can read one-hot embeddings
  int32_t dec_heads = 4;
  int32_t dec_ff = 16;
  int32_t dec_layers = 2;
  int32_t max_position = 64;
  std::string activation = "relu";
  int32_t pos_emb_max_len = 5000;
  int matrix_type = 0;  // ggml type of the matrices; convolution weights are F16 unless it is F32
  // Designed decoding: greedy decoding goes from each `from` token to its `to` token, and
  // from any other token to the end of text. Random decoder weights when `random_decoder`.
  std::vector<std::pair<int32_t, int32_t>> chain = {
      {kPnc, kThe}, {kNoPnc, kThe}, {kThe, kCat}, {kCat, kSat}, {kSat, kEos}};
  bool random_decoder = false;
  uint32_t seed = 11;
};

std::vector<std::string> vocabulary();
std::vector<TensorSpec> tensors(const TinyCanary& m);

void write_keys(const TinyCanary& m, speech_test::GgufFixture& g);
// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// 16 kHz mono test audio, reproducible.
using speech_test::test_audio;
using speech_test::write_wav16;

}  // namespace canary_test
