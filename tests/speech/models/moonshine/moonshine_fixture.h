// Tiny Moonshine GGUF files written at test time. Besides random weights, two designed
// decoders: one follows a fixed chain of tokens whatever the audio, the other takes its
// first token from the audio and then follows the chain to end-of-stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/speech/kit/gguf_fixture.h"

namespace moonshine_test {

// Vocabulary: 0 "<unk>" (pad), 1 "<s>" (bos, decoder start), 2 "</s>" (eos), then words.
std::vector<std::string> vocabulary();
constexpr int32_t kPad = 0;
constexpr int32_t kStart = 1;
constexpr int32_t kEos = 2;
constexpr int32_t kFirstWord = 3;
constexpr int32_t kVocab = 10;

enum class Decoder {
  kRandom,      // every weight random: decoding follows the network
  kChain,       // start -> 3 -> 4 -> ... -> 9 -> eos, audio ignored
  kAudioChain,  // start -> a word chosen by the audio -> the next words -> eos
};

struct TinyMoonshine {
  int enc_layers = 2;
  int dec_layers = 2;
  int d_model = 4 * kVocab;  // the designed decoders need 4 x the vocabulary
  int heads = 4;
  int enc_ffn = 48;
  int dec_ffn = 4 * kVocab;
  int max_positions = 16;
  int pad_head_multiple = 0;
  float partial_rotary = 0.9f;
  std::vector<int32_t> channels = {4 * kVocab, 24, 4 * kVocab};
  std::vector<int32_t> kernels = {7, 3, 3};
  std::vector<int32_t> strides = {4, 2, 2};
  Decoder decoder = Decoder::kRandom;
  // kAudioChain: how word kFirstWord + i reads the average cross value (D floats each);
  // random when empty.
  std::vector<std::vector<double>> word_directions;
  int conv_type = 0;    // ggml type of the stem kernels (F32 or F16)
  int matrix_type = 0;  // ggml type of the matrices
};

// The chain the designed decoders follow after `token` (kEos after the last word).
int32_t chain_next(int32_t token);

// The decoder tensors ("dec.token_embd.weight", "dec.final_norm.weight", "dec.blocks.*")
// of `m`'s geometry and design; the streaming family's files share them.
void add_decoder_tensors(speech_test::GgufFixture& g, const TinyMoonshine& m, uint32_t seed);
// The designed token embedding: token t is u[2t] - u[2t+1], [D, kVocab].
std::vector<float> designed_token_embedding(int64_t d_model);

bool write_gguf(const TinyMoonshine& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit = {});

// Deterministic noisy tone.
std::vector<float> test_audio(int n_samples, uint32_t seed = 3);

}  // namespace moonshine_test
