// Model files at a real model's geometry, built from a test fixture's keys and tensor table
// but far too large to hold: each tensor is one random row repeated, streamed to disk.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "ggml.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace speech_bench {

// The fixture's tiny vocabulary `pieces` grown to `size` with plain pieces `prefix` + "w<id>";
// ids below `special_end` are control tokens.
void grow_vocabulary(speech_test::GgufFixture& g, std::vector<std::string> pieces, int special_end, int size,
                     const std::string& prefix = "w");

// Widens the vocabulary-sized tensors `names` to `size` rows and keeps in F16 the `type`
// matrices whose rows do not split into its quantisation blocks.
template <class Spec>
void fit_real_geometry(std::vector<Spec>& specs, std::initializer_list<const char*> names, int size,
                       int type) {
  const auto t = static_cast<ggml_type>(type);
  for (Spec& s : specs) {
    for (const char* name : names)
      if (s.name == name) s.ne[1] = size;
    if (s.type == type && ggml_is_quantized(t) && s.ne[0] % ggml_blck_size(t) != 0) s.type = GGML_TYPE_F16;
  }
}

// Writes the GGUF file without holding the tensors: the keys of `g`, then each tensor's rows
// at its aligned offset, every row a copy of the first (exact values when the spec has them,
// otherwise its seeded values scaled down so that activations stay finite). `admit`, when
// given, sees the tensor bytes before anything is written and may refuse the file.
bool write_streamed_gguf(const std::string& path, speech_test::GgufFixture& g,
                         const std::vector<speech_test::TensorSpec>& specs,
                         const std::function<bool(double bytes)>& admit = {});

// Streams the test fixture `m` at a real model's geometry into `path`: the keys of the
// fixture's `write_keys` changed by `real_keys`, the tensors of its `tensors` (both found in
// the fixture's namespace) with the vocabulary-sized `vocab_tensors` widened to `vocabulary`
// rows (fit_real_geometry) and then changed by `edit`, written as write_streamed_gguf does,
// `admit` with them.
template <class Tiny>
bool write_real_geometry(const std::string& path, const Tiny& m,
                         const std::function<void(speech_test::GgufFixture&)>& real_keys,
                         std::initializer_list<const char*> vocab_tensors, int vocabulary, int type,
                         const std::function<void(std::vector<speech_test::TensorSpec>&)>& edit = {},
                         const std::function<bool(double bytes)>& admit = {}) {
  speech_test::GgufFixture g;
  write_keys(m, g);
  real_keys(g);
  std::vector<speech_test::TensorSpec> specs = tensors(m);
  fit_real_geometry(specs, vocab_tensors, vocabulary, type);
  if (edit) edit(specs);
  return write_streamed_gguf(path, g, specs, admit);
}

}  // namespace speech_bench
