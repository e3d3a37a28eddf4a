// Tiny moss models written as GGUF at test time: 16 mel bands, one-second encoder chunks,
// small widths, random encoder and adaptor weights, and a decoder that is either random or
// designed so that greedy decoding follows a chosen chain of tokens (by default one that
// spells a two-speaker transcript with time markers).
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

namespace moss_test {

enum Piece : int32_t {
  kEos = 0,
  kAudio,
  kImStart,
  kUser,
  kImEnd,
  kAssistant,
  kDigit0,  // "0" … "9" follow
  kT000 = kDigit0 + 10,
  kS1,
  kHello,
  kT120,
  kT130,
  kS2,
  kHi,
  kT200,
  kNewline,
  kVocab
};

using TensorSpec = speech_test::TensorSpec;

struct TinyMoss {
  int32_t mels = 16;
  int32_t d = 32;  // encoder width, equal to the decoder width so the adaptor's merge fits
  int32_t enc_heads = 4;
  int32_t enc_ffn = 32;
  int32_t enc_layers = 2;
  int32_t merge = 2;
  int32_t n_heads = 4;
  int32_t n_kv_heads = 2;
  int32_t head_dim = 8;
  int32_t intermediate = 32;  // >= the vocabulary: one designed unit per token
  int32_t dec_layers = 2;
  int32_t max_position = 4096;
  int32_t chunk_samples = 16000;  // one-second chunks: 100 mel frames, 50 encoder frames
  float tokens_per_second = 25.0f;
  int32_t marker_every = 1;
  bool markers = true;
  int matrix_type = 0;  // ggml type of the linear matrices
  std::vector<std::pair<int32_t, int32_t>> chain = {{kNewline, kT000}, {kT000, kS1},   {kS1, kHello},
                                                    {kHello, kT120},   {kT120, kT130}, {kT130, kS2},
                                                    {kS2, kHi},        {kHi, kT200}};
  bool random_decoder = false;
  uint32_t seed = 23;
};

std::vector<std::string> vocabulary();
std::vector<TensorSpec> tensors(const TinyMoss& m);

void write_keys(const TinyMoss& m, speech_test::GgufFixture& g);
// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// 16 kHz mono test audio, reproducible.
std::vector<float> test_audio(double seconds, uint32_t seed = 5);

}  // namespace moss_test
