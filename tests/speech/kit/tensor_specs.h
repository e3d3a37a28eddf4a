// Tensor tables of the tiny fixture models: each tensor named with its shape, storage type
// and either exact values or a seed for random ones, built in order by a builder that gives
// every random tensor the next seed, and written into a GGUF file with the model's keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {

struct TensorSpec {
  std::string name;
  std::vector<int64_t> ne;
  std::vector<float> values;  // empty: seeded random values in [-1, 1)
  uint32_t seed = 0;
  int type = 0;        // ggml type
  float scale = 1.0f;  // of the seeded random values
};

// Elements of a tensor of extents `ne`.
size_t element_count(const std::vector<int64_t>& ne);

class TensorSpecBuilder {
 public:
  // Matrices are stored as `matrix_type`, convolution kernels as F16 unless that is F32,
  // everything else as F32; random tensors take seeds from `first_seed` on. Every name is
  // put after `prefix`.
  TensorSpecBuilder(int matrix_type, uint32_t first_seed, std::string prefix = "")
      : matrix_type_(matrix_type), seed_(first_seed), prefix_(std::move(prefix)) {}

  enum Kind { kPlain, kMatrix, kConv };
  void random(const std::string& name, std::vector<int64_t> ne, Kind kind = kPlain, float scale = 1.0f);
  // Seeded values spread over [lo, hi] (norm weights that keep their sign).
  void positive(const std::string& name, std::vector<int64_t> ne, float lo, float hi);
  void values(const std::string& name, std::vector<int64_t> ne, std::vector<float> v, Kind kind = kPlain);
  void constant(const std::string& name, std::vector<int64_t> ne, float value, Kind kind = kPlain);
  std::vector<TensorSpec> take() { return std::move(out_); }
  // Convolution kernels stored as `type` whatever the matrices are.
  void set_conv_type(int type) { conv_type_ = type; }

 private:
  int type_of(Kind kind) const;

  int matrix_type_;
  int conv_type_ = -1;
  uint32_t seed_;
  std::string prefix_;
  std::vector<TensorSpec> out_;
};

// The values a tensor entry stands for: its own, or its seeded random ones at its scale.
std::vector<float> spec_values(const TensorSpec& t);

using KeyEdit = std::function<void(GgufFixture&)>;
using SpecEdit = std::function<void(std::vector<TensorSpec>&)>;

// Writes the fixture file: the keys `write_keys` sets, changed by `edit_keys`, then the
// tensors of `specs`, changed by `edit_tensors` (either edit may be empty). False when the
// file cannot be written.
bool write_spec_gguf(const std::string& path, const KeyEdit& write_keys, const KeyEdit& edit_keys,
                     std::vector<TensorSpec> specs, const SpecEdit& edit_tensors);

// Writes a family fixture `m` as `write_spec_gguf` does, with the keys of the fixture's own
// `write_keys(m, g)` and the tensors of its `tensors(m)` (both found in the fixture's
// namespace). A fixture whose file is just these two names it with `using speech_test::write_gguf;`.
template <class Tiny>
bool write_gguf(const Tiny& m, const std::string& path, const KeyEdit& edit_keys = {},
                const SpecEdit& edit_tensors = {}) {
  return write_spec_gguf(
      path, [&m](GgufFixture& g) { write_keys(m, g); }, edit_keys, tensors(m), edit_tensors);
}

// The tensors of a family fixture `m` made of parts (an encoder, perhaps a projector, a
// decoder): those each of `parts` adds, in order, to one builder, made from `m` when the
// family's own `Builder` takes it, else of `m.matrix_type` with seeds from `m.seed` on.
template <class Builder = TensorSpecBuilder, class Tiny, class... Parts>
std::vector<TensorSpec> specs_of_parts(const Tiny& m, const Parts&... parts) {
  Builder b = [&m] {
    if constexpr (std::is_constructible_v<Builder, const Tiny&>)
      return Builder(m);
    else
      return Builder(m.matrix_type, m.seed);
  }();
  (parts(m, b), ...);
  return b.take();
}

// Reproducible 16 kHz mono test audio: a tone sweeping up from `low` Hz over `span` Hz under
// a little noise.
std::vector<float> sweep_audio(double seconds, uint32_t seed, double low = 220.0, double span = 440.0);

// The fixtures' test audio: the sweep from 220 Hz over 440 Hz.
std::vector<float> test_audio(double seconds, uint32_t seed = 3);

}  // namespace speech_test
