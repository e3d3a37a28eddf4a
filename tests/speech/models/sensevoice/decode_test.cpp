// Greedy CTC read-out along designed chains of best ids, and the choice of prefix ids.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/speech/models/sensevoice/loaded.h"

namespace {

using namespace sensevoice_test;
using transcribe::sensevoice::sensevoice_ctc_decode_results;

// One frame per id: that id gets log-probability 0, every other one -5.
std::vector<float> frames_for(const std::vector<int32_t>& best, int32_t vocab) {
  // The rows follow each other frame by frame, vocab values each, and the ids in best must be
  // below vocab. With a vocabulary of 12, the ids {0, 0, 0} give 36 values with zeros at 0, 12 and
  // 24. The rows are not normalised, which is enough for a read-out that looks for the best id.
  std::vector<float> out(best.size() * static_cast<size_t>(vocab), -5.0f);
  for (size_t f = 0; f < best.size(); ++f)
    out[f * static_cast<size_t>(vocab) + static_cast<size_t>(best[f])] = 0.0f;
  return out;
}

// One chain of best ids with the request it is decoded under and what the session must hold
// afterwards. The expected tokens include the tags, even where the text leaves them out.
struct DecodeCase {
  const char* name;
  std::vector<int32_t> best;
  const char* language;  // of the request
  uint8_t keep_special;
  std::vector<int32_t> tokens;
  const char* text;
  const char* raw_text;
  // Empty when no language tag was read or when the request named a language itself.
  const char* detected;
  bool valid;
};

class SenseVoiceDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SenseVoiceDecode, FollowsTheChain) {
  const DecodeCase& c = GetParam();
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  auto& session = loaded.svs();
  // The decoder is called directly, without a run before it, so the test itself puts the session's
  // results into an empty state.
  transcribe::session_clear_results(&session);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.language = c.language;
  params.keep_special_tokens = c.keep_special;
  const int32_t V = loaded.sv().hparams.vocab_size;
  const std::vector<float> lp = frames_for(c.best, V);
  // The last argument is the number of audio samples: 24000 at 16 kHz are the 1500 ms expected as
  // the segment's end, however few frames the chain has.
  sensevoice_ctc_decode_results(session, loaded.sv(), &params, lp.data(), static_cast<int32_t>(c.best.size()),
                                V, c.language, 24000);
  std::vector<int32_t> ids;
  for (const auto& t : session.tokens) ids.push_back(t.id);
  EXPECT_EQ(ids, c.tokens);
  EXPECT_EQ(session.text, c.text);
  EXPECT_EQ(session.raw_text, c.raw_text);
  EXPECT_EQ(session.language, c.detected);
  EXPECT_EQ(session.valid, c.valid);
  if (c.valid) {
    // Stops the test before the lines below index an empty list.
    ASSERT_EQ(session.segments.size(), 1u);
    EXPECT_EQ(session.segments[0].t1_ms, 1500);
    EXPECT_EQ(session.segments[0].text, c.text);
    EXPECT_EQ(session.tokens[0].extra[1], -1);
  } else {
    EXPECT_TRUE(session.segments.empty());
  }
}

// Id 0 is the blank: it yields no token but separates runs, so hello, hello, blank, hello gives
// two tokens where three in a row give one. The raw text keeps the tags and the leading space; the
// text drops both unless special tokens are kept. A language tag is reported for a null or
// \"auto\" request, not when \"en\" was asked for, and the emotion tag is no language.
INSTANTIATE_TEST_SUITE_P(
    Chains, SenseVoiceDecode,
    ::testing::Values(
        DecodeCase{"all_blank", {0, 0, 0}, nullptr, 0, {}, "", "", "", false},
        DecodeCase{"run_split_by_blank",
                   {kHello, kHello, 0, kHello},
                   nullptr,
                   0,
                   {kHello, kHello},
                   "hello hello",
                   " hello hello",
                   "",
                   true},
        DecodeCase{
            "run_collapses", {kHello, kHello, kHello}, nullptr, 0, {kHello}, "hello", " hello", "", true},
        DecodeCase{"tag_detects_language",
                   {kZhTag, kEmoTag, 0, kHello, kWorld, kBang},
                   "auto",
                   0,
                   {kZhTag, kEmoTag, kHello, kWorld, kBang},
                   "hello world!",
                   "<|zh|><|EMO|> hello world!",
                   "zh",
                   true},
        DecodeCase{"language_given_keeps_tag_out",
                   {kZhTag, kHello},
                   "en",
                   0,
                   {kZhTag, kHello},
                   "hello",
                   "<|zh|> hello",
                   "",
                   true},
        DecodeCase{"keep_special_tokens",
                   {kEnTag, kEmoTag, kWorld},
                   nullptr,
                   1,
                   {kEnTag, kEmoTag, kWorld},
                   "<|en|><|EMO|> world",
                   "<|en|><|EMO|> world",
                   "en",
                   true},
        DecodeCase{"non_language_tag",
                   {kEmoTag, kWorld},
                   "",
                   0,
                   {kEmoTag, kWorld},
                   "world",
                   "<|EMO|> world",
                   "",
                   true}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(SenseVoicePrefix, LanguageAndTextNormalisationIds) {
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // The expected ids are taken from the loaded model, so the test does not depend on their
  // numbers.
  const auto& ids = loaded.sv().hparams.prefix;
  using transcribe::sensevoice::sensevoice_language_token;
  EXPECT_EQ(sensevoice_language_token(ids, nullptr), ids.lang_auto);
  EXPECT_EQ(sensevoice_language_token(ids, ""), ids.lang_auto);
  EXPECT_EQ(sensevoice_language_token(ids, "auto"), ids.lang_auto);
  EXPECT_EQ(sensevoice_language_token(ids, "yue"), ids.lang_yue);
  EXPECT_EQ(sensevoice_language_token(ids, "ko"), ids.lang_ko);
  EXPECT_EQ(sensevoice_language_token(ids, "nospeech"), ids.lang_nospeech);
  // A code without an id of its own falls back to automatic detection, like null, the empty string
  // and \"auto\"; it is not an error at this level.
  EXPECT_EQ(sensevoice_language_token(ids, "de"), ids.lang_auto);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  using transcribe::sensevoice::sensevoice_textnorm_token;
  params.itn = TRANSCRIBE_TOGGLE_ON;
  EXPECT_EQ(sensevoice_textnorm_token(ids, &params), ids.withitn);
  params.itn = TRANSCRIBE_TOGGLE_OFF;
  EXPECT_EQ(sensevoice_textnorm_token(ids, &params), ids.woitn);
  // The default behaves like off: inverse text normalisation has to be asked for.
  params.itn = TRANSCRIBE_TOGGLE_DEFAULT;
  EXPECT_EQ(sensevoice_textnorm_token(ids, &params), ids.woitn);
}

}  // namespace
