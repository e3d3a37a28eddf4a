/*
 * Collects tensor descriptions in order and turns them into values only when the fixture file is
 * written. The builder's seed counter ties random values to the order of the calls; the same seed
 * and shape give a spec its values on each write. The audio generators are separate and seed their
 * own noise.
 */
#include "tests/speech/kit/tensor_specs.h"

#include <cmath>
#include <random>
#include <utility>

#include "ggml.h"

namespace speech_test {

size_t element_count(const std::vector<int64_t>& ne) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  return n;
}

int TensorSpecBuilder::type_of(Kind kind) const {
  if (kind == kMatrix) return matrix_type_;
  // An explicit convolution type wins; otherwise kernels are F32 with F32 matrices and F16 with
  // any other matrix type.
  if (kind == kConv && conv_type_ >= 0) return conv_type_;
  if (kind == kConv && matrix_type_ != GGML_TYPE_F32) return GGML_TYPE_F16;
  return GGML_TYPE_F32;
}

void TensorSpecBuilder::random(const std::string& name, std::vector<int64_t> ne, Kind kind, float scale) {
  out_.push_back({prefix_ + name, std::move(ne), {}, seed_++, type_of(kind), scale});
}

void TensorSpecBuilder::positive(const std::string& name, std::vector<int64_t> ne, float lo, float hi) {
  std::vector<float> v = seeded_floats(element_count(ne), seed_++);
  // Maps [-1, 1) linearly onto the range: with lo = 0.5 and hi = 1.5, a 0 becomes 1.
  for (float& x : v) x = lo + (x + 1.0f) * 0.5f * (hi - lo);
  out_.push_back({prefix_ + name, std::move(ne), std::move(v), 0, GGML_TYPE_F32});
}

void TensorSpecBuilder::values(const std::string& name, std::vector<int64_t> ne, std::vector<float> v,
                               Kind kind) {
  const int type = kind == kMatrix ? matrix_type_ : GGML_TYPE_F32;
  // Takes no seed, so adding an exact tensor leaves later random ones unchanged.
  out_.push_back({prefix_ + name, std::move(ne), std::move(v), 0, type});
}

void TensorSpecBuilder::constant(const std::string& name, std::vector<int64_t> ne, float value, Kind kind) {
  // Counted before ne is moved from.
  const size_t n = element_count(ne);
  values(name, std::move(ne), std::vector<float>(n, value), kind);
}

std::vector<float> spec_values(const TensorSpec& t) {
  if (!t.values.empty()) return t.values;
  std::vector<float> v = seeded_floats(element_count(t.ne), t.seed);
  for (float& x : v) x *= t.scale;
  return v;
}

bool write_spec_gguf(const std::string& path, const KeyEdit& write_keys, const KeyEdit& edit_keys,
                     std::vector<TensorSpec> specs, const SpecEdit& edit_tensors) {
  GgufFixture g;
  write_keys(g);
  if (edit_keys) edit_keys(g);
  // Runs before values are generated, so an edited shape, seed or scale takes effect.
  if (edit_tensors) edit_tensors(specs);
  for (const TensorSpec& t : specs) g.add_tensor_values(t.name, t.ne, t.type, spec_values(t));
  return g.write(path);
}

std::vector<float> sweep_audio(double seconds, uint32_t seed, double low, double span) {
  const size_t n = static_cast<size_t>(seconds * 16000.0);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The sweep restarts whenever the fraction wraps. With seed 3 and the defaults, t = 0.5 gives
    // 220 + 440 * 0.65 = 506 Hz.
    const double f = low + span * std::fmod(t * (1.0 + seed * 0.1), 1.0);
    out[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * f * t)) + noise(rng);
  }
  return out;
}

std::vector<float> test_audio(double seconds, uint32_t seed) {
  return sweep_audio(seconds, seed);
}

}  // namespace speech_test
