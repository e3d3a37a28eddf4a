// Tiny cohere-asr models written as GGUF at test time: 128 mel bands, small widths, random
// encoder weights, and a decoder that is either random or designed so that greedy
// decoding follows a chosen chain of tokens through the tied output head.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace cohere_test {

enum Piece : int32_t {
  kUnk = 0,
  kEos,
  kSpace,
  kStartOfContext,
  kSot,
  kEmotion,
  kEn,
  kDe,
  kPnc,
  kNoItn,
  kNoTimestamp,
  kNoDiarize,
  kThe,
  kCat,
  kSat,
  kNoPnc,
  kVocab
};

using TensorSpec = speech_test::TensorSpec;

struct TinyCohere {
  int32_t channels = 2;
  int32_t d = 8;
  int32_t heads = 2;
  int32_t ff = 16;
  int32_t kernel = 3;
  int32_t enc_layers = 2;
  int32_t dec_d = 2 * kVocab;  // room for the designed chain's input and output halves
  int32_t dec_heads = 4;
  int32_t dec_inner = kVocab;
  int32_t dec_layers = 2;
  int32_t max_seq_len = 64;
  std::string activation = "relu";
  bool log_softmax = true;
  int32_t pos_emb_max_len = 5000;
  int matrix_type = 0;
  // Greedy decoding goes from each `from` token to its `to` token, from any other token to
  // the end of text. Random decoder weights when `random_decoder`.
  std::vector<std::pair<int32_t, int32_t>> chain = {
      {kNoDiarize, kThe}, {kThe, kCat}, {kCat, kSat}, {kSat, kEos}};
  bool random_decoder = false;
  uint32_t seed = 21;
};

std::vector<std::string> vocabulary();
std::vector<TensorSpec> tensors(const TinyCohere& m);
void write_keys(const TinyCohere& m, speech_test::GgufFixture& g);
// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

}  // namespace cohere_test
