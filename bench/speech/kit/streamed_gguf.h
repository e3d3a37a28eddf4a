// Model files at a real model's geometry, built from a test fixture's keys and tensor table
// but far too large to hold: each tensor is one random row repeated, streamed to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "ggml.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace speech_bench {

// The fixture's tiny vocabulary `pieces` grown to `size` with plain pieces `prefix` + "w<id>";
// ids below `special_end` are control tokens.
void grow_vocabulary(speech_test::GgufFixture& g, std::vector<std::string> pieces, int special_end, int size,
                     const std::string& prefix = "w");

// A front end's frames: windows of 400 samples every 160 (10 ms at 16 kHz), transformed over
// `n_fft` points.
void set_frame_keys(speech_test::GgufFixture& g, uint32_t n_fft);

// The decoder of an audio-language fixture at a real model's geometry, in the fields every
// such fixture names alike: width, MLP width, query heads, key/value heads, head width,
// layers and positions.
struct DecoderGeometry {
  int32_t hidden = 0, intermediate = 0, heads = 0, kv_heads = 0, head_dim = 0, layers = 0, max_positions = 0;
};

template <class Tiny>
void set_decoder_geometry(Tiny& m, const DecoderGeometry& d) {
  std::tie(m.hidden, m.intermediate, m.dec_heads, m.kv_heads, m.head_dim, m.dec_layers, m.max_positions) =
      std::tie(d.hidden, d.intermediate, d.heads, d.kv_heads, d.head_dim, d.layers, d.max_positions);
}

// The Whisper-style audio encoder of a fixture at a real model's geometry: mel bands, width,
// heads, feed-forward width, layers and the fixture's downsampling field.
struct AudioEncoderGeometry {
  int32_t mels = 0, width = 0, heads = 0, ff = 0, layers = 0, downsample = 0;
};

template <class Tiny>
void set_audio_encoder_geometry(Tiny& m, const AudioEncoderGeometry& e) {
  std::tie(m.mels, m.d, m.heads, m.ff, m.enc_layers, m.downsample) =
      std::tie(e.mels, e.width, e.heads, e.ff, e.layers, e.downsample);
}

// The FastConformer encoder of a fixture at a real model's geometry, in the fields the
// conformer fixtures name alike: subsampling channels, width, heads, feed-forward width and
// depthwise kernel (the layer count each fixture names its own way).
struct ConformerGeometry {
  int32_t channels = 0, width = 0, heads = 0, ff = 0, kernel = 0;
};

template <class Tiny>
void set_conformer_geometry(Tiny& m, const ConformerGeometry& e) {
  std::tie(m.channels, m.d, m.heads, m.ff, m.kernel) = std::tie(e.channels, e.width, e.heads, e.ff, e.kernel);
}

// A Qwen3 text decoder of the audio-language fixtures that name its fields after the Qwen3
// configuration: layers, query heads, key/value heads, head width, MLP width and positions.
struct Qwen3DecoderGeometry {
  int32_t layers = 0, heads = 0, kv_heads = 0, head_dim = 0, intermediate = 0, max_position = 0;
};

// Qwen3-0.6B's decoder.
inline constexpr Qwen3DecoderGeometry kQwen3_0_6B{28, 16, 8, 128, 3072, 40960};

template <class Tiny>
void set_qwen3_decoder_geometry(Tiny& m, const Qwen3DecoderGeometry& d) {
  std::tie(m.dec_layers, m.n_heads, m.n_kv_heads, m.head_dim, m.intermediate, m.max_position) =
      std::tie(d.layers, d.heads, d.kv_heads, d.head_dim, d.intermediate, d.max_position);
}

// A Qwen3 decoder's real vocabulary under `prefix` ("stt.<family>.decoder."): the fixture's
// `pieces` grown to `size` with byte-level word pieces (grow_vocabulary), its vocab_size and
// its rotary base of 1e6.
void set_qwen3_vocabulary(speech_test::GgufFixture& g, const std::string& prefix,
                          std::vector<std::string> pieces, int special_end, int size);

// Widens the vocabulary-sized tensors `names` to `size` rows.
template <class Spec>
void widen_rows(std::vector<Spec>& specs, const std::vector<std::string>& names, int size) {
  for (Spec& s : specs)
    for (const std::string& name : names)
      if (s.name == name) s.ne[1] = size;
}

// Widens the vocabulary-sized tensors `names` to `size` rows and keeps in F16 the `type`
// matrices whose rows do not split into its quantisation blocks.
template <class Spec>
void fit_real_geometry(std::vector<Spec>& specs, const std::vector<std::string>& names, int size, int type) {
  widen_rows(specs, names, size);
  const auto t = static_cast<ggml_type>(type);
  for (Spec& s : specs)
    if (s.type == type && ggml_is_quantized(t) && s.ne[0] % ggml_blck_size(t) != 0) s.type = GGML_TYPE_F16;
}

// Writes the test fixture `m` whole with its family's `write_gguf` (found in the fixture's
// namespace), its matrices of `type`, at a Qwen3 decoder's real vocabulary under `prefix`:
// the keys set as set_qwen3_vocabulary does with the fixture's `pieces`, the token embedding
// widened to `size` rows (fit_real_geometry).
template <class Tiny>
bool write_at_qwen3_vocabulary(const std::string& path, Tiny m, int type, const std::string& prefix,
                               const std::vector<std::string>& pieces, int special_end, int size) {
  m.matrix_type = type;
  return write_gguf(
      m, path,
      [&](speech_test::GgufFixture& g) { set_qwen3_vocabulary(g, prefix, pieces, special_end, size); },
      [&](std::vector<speech_test::TensorSpec>& specs) {
        fit_real_geometry(specs, {"dec.token_embd.weight"}, size, type);
      });
}

// Writes the GGUF file without holding the tensors: the keys of `g`, then each tensor's rows
// at its aligned offset, every row a copy of the first (exact values when the spec has them,
// otherwise its seeded values scaled down so that activations stay finite). `admit`, when
// given, sees the tensor bytes before anything is written and may refuse the file.
bool write_streamed_gguf(const std::string& path, speech_test::GgufFixture& g,
                         const std::vector<speech_test::TensorSpec>& specs,
                         const std::function<bool(double bytes)>& admit = {});

// A decoder's vocabulary at a real model's size: `size` under the key `size_key` and the
// fixture's `pieces` grown to it with plain pieces (grow_vocabulary; ids below `special_end`
// are control tokens).
struct RealVocabulary {
  std::string size_key;
  std::vector<std::string> pieces;
  int special_end = 0;
  int size = 0;
};

// Streams the test fixture `m` at a real model's geometry into `path`, its matrices of
// `type`: the keys of the fixture's `write_keys` with `vocabulary`'s size, then those of
// `real_keys`, then `vocabulary`'s pieces; the tensors of its `tensors` (both found in the
// fixture's namespace) with the vocabulary-sized `vocab_tensors` fitted to `vocabulary` and
// `type` (fit_real_geometry) and then changed by `edit`, written as write_streamed_gguf does,
// `admit` with them.
template <class Tiny>
bool write_real_geometry(const std::string& path, Tiny m, int type, const RealVocabulary& vocabulary,
                         const std::vector<std::string>& vocab_tensors,
                         const std::function<void(speech_test::GgufFixture&)>& real_keys,
                         const std::function<void(std::vector<speech_test::TensorSpec>&)>& edit = {},
                         const std::function<bool(double bytes)>& admit = {}) {
  m.matrix_type = type;
  speech_test::GgufFixture g;
  write_keys(m, g);
  g.set_u32(vocabulary.size_key, static_cast<uint32_t>(vocabulary.size));
  real_keys(g);
  grow_vocabulary(g, vocabulary.pieces, vocabulary.special_end, vocabulary.size);
  std::vector<speech_test::TensorSpec> specs = tensors(m);
  fit_real_geometry(specs, vocab_tensors, vocabulary.size, type);
  if (edit) edit(specs);
  return write_streamed_gguf(path, g, specs, admit);
}

}  // namespace speech_bench
