// Tiny granite NAR models written as GGUF at test time: a byte-level tokenizer with a few
// words, a two-layer conformer encoder with both CTC heads, a two-layer window projector
// and a decoder that is either random or designed, so that every text slot keeps its own
// token (tokens sharing an embedding resolve to the lowest id).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {
class GgufFixture;
}

namespace granite_nar_test {

// The first pieces of the vocabulary; the 256 byte pieces follow.
enum Piece : int32_t { kUnk = 0, kBos, kEos, kPad, kThe, kCat, kSat, kOn, kMat, kWords };
inline constexpr int32_t kVocab = kWords + 256;

using TensorSpec = speech_test::TensorSpec;

struct TinyGraniteNar {
  int32_t mels = 8;  // I = 16
  int32_t enc_hidden = 8;
  int32_t enc_heads = 2;
  int32_t enc_head_dim = 4;
  int32_t char_classes = 5;  // O
  int32_t bpe_classes = 10;  // B: blank and the first nine decoder ids
  int32_t bpe_window = 2;
  int32_t ff_mult = 2;
  int32_t conv_kernel = 3;
  int32_t conv_expansion = 2;
  int32_t max_pos = 4;
  int32_t context = 4;  // S
  int32_t enc_layers = 2;
  std::vector<int32_t> layer_indices = {1, -1};
  int32_t prj_hidden = 8;
  int32_t prj_heads = 2;
  int32_t prj_mlp_ratio = 2;
  int32_t prj_layers = 2;
  int32_t block_size = 4;  // Bs
  int32_t downsample = 2;  // Dr
  int32_t hidden = 32;     // T; >= the designed ids, so they read one-hot embeddings
  int32_t intermediate = 24;
  int32_t dec_heads = 4;
  int32_t kv_heads = 2;
  int32_t head_dim = 8;
  int32_t dec_layers = 2;
  int32_t max_positions = 4096;
  float embedding_multiplier = 2.0f;
  float logits_scaling = 4.0f;
  float attention_multiplier = 0.25f;
  float residual_multiplier = 0.5f;
  int matrix_type = 0;  // ggml type of the matrices (F32 by default)
  bool designed_decoder = false;
  // Designed decoder: pairs (a, b) give b the embedding of a, so a slot holding b becomes
  // the lower of the two.
  std::vector<std::pair<int32_t, int32_t>> same_embedding;
  // When >= 0 the BPE head always prefers this class (zero weights, one large bias).
  int32_t forced_bpe_class = -1;
  // When true the character head calls every frame blank (no speech anywhere).
  bool all_blank_chars = false;
  uint32_t seed = 11;
};

std::vector<std::string> vocabulary();
std::vector<TensorSpec> tensors(const TinyGraniteNar& m);
void write_keys(const TinyGraniteNar& m, speech_test::GgufFixture& g);

// The file of `m`: `write_keys` and `tensors`, each changed by its edit.
using speech_test::write_gguf;

// Values of every tensor by name, as written.
std::map<std::string, TensorSpec> tensor_map(const TinyGraniteNar& m);

// 16 kHz mono test audio, reproducible.
using speech_test::test_audio;

}  // namespace granite_nar_test
