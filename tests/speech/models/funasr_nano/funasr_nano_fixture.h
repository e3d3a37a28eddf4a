// Tiny funasr_nano models written as GGUF at test time: an 8-band filterbank stacked by 7,
// small SAN-M and adaptor widths, a byte-level BPE vocabulary that spells the chat prompt
// (every byte has its piece), random encoder and adaptor weights, and a decoder that is
// either random or designed so that greedy decoding follows a chosen chain of tokens.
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

namespace funasr_nano_test {

enum Piece : int32_t {
  kEos = 0,
  kImStart,
  kImEnd,
  kSystem,
  kUser,
  kAssistant,
  kThe,
  kCat,
  kSat,
  kFirstByte,  // 256 byte-level pieces follow
};

// The byte-level piece id of one byte.
int32_t byte_piece(unsigned char b);
int32_t vocab_size();
std::vector<std::string> vocabulary();

using TensorSpec = speech_test::TensorSpec;

struct TinyFunAsrNano {
  int32_t num_mels = 8;
  int32_t lfr_m = 7;
  int32_t lfr_n = 6;
  int32_t d_model = 16;
  int32_t enc_heads = 2;
  int32_t d_ff = 32;
  int32_t kernel = 3;
  int32_t n_blocks = 3;
  int32_t tp_blocks = 2;
  int32_t pre_ffn = 24;
  int32_t ad_blocks = 2;
  int32_t ad_heads = 4;
  int32_t ad_d_head = 8;  // ad_heads * ad_d_head is the decoder width
  int32_t block_ffn = 40;
  int32_t dec_layers = 2;
  int32_t n_heads = 4;
  int32_t n_kv_heads = 2;
  int32_t head_dim = 8;
  int32_t intermediate = 32;
  int32_t max_position = 4096;
  bool low_frame_rate = true;
  int matrix_type = 0;  // ggml type of the linear matrices
  // Designed decoding: greedy decoding goes from each `from` token to its `to` token, and
  // from any other token to the end of text. Random decoder weights when `random_decoder`.
  std::vector<std::pair<int32_t, int32_t>> chain = {{kFirstByte + '\n', kThe}, {kThe, kCat}, {kCat, kSat}};
  bool random_decoder = false;
  uint32_t seed = 23;

  int32_t hidden() const { return ad_heads * ad_d_head; }
};

std::vector<TensorSpec> tensors(const TinyFunAsrNano& m);

void write_keys(const TinyFunAsrNano& m, speech_test::GgufFixture& g);
// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// 16 kHz mono test audio, reproducible.
std::vector<float> test_audio(double seconds, uint32_t seed = 3);

}  // namespace funasr_nano_test
