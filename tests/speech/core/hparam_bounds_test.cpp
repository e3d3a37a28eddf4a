// Every integer key read from a model file is held to a bound by the last component of its
// name: widths to what a layer can be, counts of output classes to what a vocabulary can be.

#include "speech/core/hparam_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(HparamBounds, OutputHeadsTakeAVocabularyWidthsALayer) {
  const struct {
    const char* key;
    int64_t hi;
  } cases[] = {
      {"stt.granite_nar.encoder.bpe_output_dim", int64_t{1} << 24},  // 100,353 in the real model
      {"stt.granite.encoder.output_dim", int64_t{1} << 24},
      {"stt.granite_nar.encoder.input_dim", 65536},
      {"stt.parakeet.encoder.d_model", 65536},
      {"stt.voxtral.text.hidden_size", 65536},
      {"stt.voxtral.text.vocab_size", int64_t{1} << 24},
      {"stt.whisper.encoder.n_layers", 1024},
  };
  for (const auto& c : cases) {
    const transcribe::IntBound bound = transcribe::int_key_bound(c.key);
    EXPECT_EQ(bound.lo, 0) << c.key;
    EXPECT_EQ(bound.hi, c.hi) << c.key;
  }
}

}  // namespace
