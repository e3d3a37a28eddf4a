// Tiny parakeet models written as GGUF at test time: small widths, random encoder weights,
// and a transducer (or CTC) head whose weights are designed so that greedy decoding
// follows a chosen chain of tokens whatever the encoder produces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"
#include "tests/speech/kit/wav_writer.h"

namespace parakeet_test {

// Vocabulary of the tiny models; the last id is the blank.
enum Piece : int32_t { kThe = 0, kRe, kCat, kLocale, kSat, kS, kUnk, kOn, kBlank, kVocab };

struct TinyParakeet {
  std::string head = "tdt";  // "tdt", "rnnt" or "ctc"
  std::string style = "regular";
  int32_t mels = 16;
  std::string normalize = "per_feature";
  int32_t channels = 4;
  int32_t d = 8;
  int32_t heads = 2;
  int32_t ff = 16;
  int32_t kernel = 3;
  int32_t layers = 2;
  int32_t att_left = -1;
  int32_t att_right = -1;
  int32_t conv_left = -1;
  int32_t conv_right = -1;
  std::vector<int32_t> context_choices;  // flattened pairs; empty leaves the key out
  std::vector<int32_t> chunk_left, chunk_chunk, chunk_right;
  bool use_bias = false;
  bool xscaling = false;
  bool layer_norm = false;
  int matrix_type = 0;  // ggml type of the matrices; convolution weights are F16 unless it is F32 (0)
  int32_t pred_layers = 1;
  int32_t sampling_frames_first = 0;  // 0: key absent
  // Head widths; the designed chain needs all three equal to kVocab.
  int32_t pred_hidden = kVocab;
  int32_t joint_hidden = kVocab;
  int32_t vocab = kVocab;
  std::vector<int32_t> durations = {0, 1, 2, 3, 4};
  int32_t max_symbols = -1;  // -1: key absent
  int32_t prompts = 0;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int32_t prompt_auto_id = -1;  // -1: key absent

  // Greedy decoding emits these tokens in order, then blanks. The duration index of the
  // token emitted after token k is duration_after[k]; of the first, start_duration.
  std::vector<int32_t> chain = {kThe, kRe, kCat};
  std::vector<int32_t> duration_after = std::vector<int32_t>(kVocab, 1);
  int32_t start_duration = 1;
  bool end_with_blank = true;  // false: the last token leads to nothing in particular
  int32_t ctc_token = kThe;    // what a CTC head emits once
  bool random_head = false;    // random head weights: decoding follows the audio instead
  uint32_t seed = 7;
};

using TensorSpec = speech_test::TensorSpec;

// The tensor list of a model, before it is written.
std::vector<TensorSpec> tensors(const TinyParakeet& m);
std::vector<std::string> vocabulary();

void write_keys(const TinyParakeet& m, speech_test::GgufFixture& g);
// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// 16 kHz mono test audio, reproducible.
std::vector<float> test_audio(double seconds, uint32_t seed = 3);

// A 16 kHz mono 16-bit PCM WAV file.
using speech_test::write_wav16;

}  // namespace parakeet_test
