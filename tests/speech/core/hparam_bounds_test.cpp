// Every integer key read from a model file is held to a bound by the last component of its
// name: widths to what a layer can be, counts of output classes to what a vocabulary can be.

#include "speech/core/hparam_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(HparamBounds, OutputHeadsTakeAVocabularyWidthsALayer) {
  const struct {
    const char* key;
    int64_t lo;
    int64_t hi;
  } cases[] = {
      {"stt.granite_nar.encoder.bpe_output_dim", 0, int64_t{1} << 24},  // 100,353 in the real model
      {"stt.granite.encoder.output_dim", 1, int64_t{1} << 24},
      {"stt.granite_nar.encoder.input_dim", 1, 65536},
      {"stt.parakeet.encoder.d_model", 1, 65536},
      {"stt.voxtral.text.hidden_size", 1, 65536},
      {"stt.voxtral.text.vocab_size", 1, int64_t{1} << 24},
      {"stt.whisper.encoder.n_layers", 1, 1024},
  };
  for (const auto& c : cases) {
    const transcribe::IntBound bound = transcribe::int_key_bound(c.key);
    EXPECT_EQ(bound.lo, c.lo) << c.key;
    EXPECT_EQ(bound.hi, c.hi) << c.key;
  }
}

// A key of one section or family that differs from its namesakes is bound by the key's end;
// the end must meet the key at a component boundary.
TEST(HparamBounds, SectionKeysKeepTheirOwnLowerBound) {
  const struct {
    const char* key;
    int64_t lo;
  } cases[] = {
      {"stt.voxtral_realtime.decoder.sliding_window", 0},
      {"stt.voxtral_realtime.encoder.sliding_window", 1},
      {"stt.funasr_nano.adaptor.n_blocks", 0},
      {"stt.funasr_nano.encoder.n_blocks", 1},
      {"stt.granite_nar.projector.n_layers", 0},
      {"stt.granite.projector.n_layers", 1},
      {"stt.qwen3_asr.encoder.n_window", 1},
      {"stt.qwen3_asr.encoder.n_window_infer", 0},
      {"stt.parakeet.encoder.att_context_left", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(transcribe::int_key_bound(c.key).lo, c.lo) << c.key;
}

// Only a token id may read negative; every other number is bounded as the file stores it.
TEST(HparamBounds, OnlyTokenIdsMayMeanNone) {
  EXPECT_TRUE(transcribe::int_key_is_token_id("tokenizer.ggml.eos_token_id"));
  EXPECT_TRUE(transcribe::int_key_is_token_id("stt.medasr.ctc.blank_id"));
  EXPECT_FALSE(transcribe::int_key_is_token_id("stt.sensevoice.special.lang_en"));
  EXPECT_FALSE(transcribe::int_key_is_token_id("stt.whisper.decoder.vocab_size"));
}

// Float keys that scale a causal decoder's steps must be above 0; the same names under a
// non-autoregressive text stack may be 0.
TEST(HparamBounds, DecoderScalesArePositive) {
  double lo = 0.0, hi = 0.0;
  EXPECT_FALSE(transcribe::float_key_in_range("stt.granite.decoder.logits_scaling", 0.0f, lo, hi));
  EXPECT_TRUE(transcribe::float_key_in_range("stt.granite_nar.text.logits_scaling", 0.0f, lo, hi));
  EXPECT_FALSE(transcribe::float_key_in_range("stt.frontend.f_min", -1.0f, lo, hi));
  EXPECT_FALSE(transcribe::float_key_in_range("stt.frontend.f_max", 0.0f, lo, hi));
}

}  // namespace
