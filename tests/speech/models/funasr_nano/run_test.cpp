// One funasr_nano utterance through the C interface: the chat prompt and its instruction,
// the audio position count, a designed decoder followed to its end, an immediate end of
// text, the 256-token budget, the input too short or too long for the context, the abort
// callback, and the cache sizing.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "speech/models/funasr_nano/prompt.h"
#include "speech/models/funasr_nano/run.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/funasr_nano/loaded.h"

namespace {

using funasr_nano_test::Loaded;
using funasr_nano_test::TinyFunAsrNano;
namespace fn = transcribe::funasr_nano;
namespace t = funasr_nano_test;

// Expected Chinese text is spelled as UTF-8 byte escapes, so the comparison does not depend on the
// compiler's source character set.
const std::string kTranscribe = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";  // 语音转写
const std::string kNoNormalise =
    "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95"
    "\xB4";                                 // ，不进行文本规整
const std::string kColon = "\xEF\xBC\x9A";  // ：
const std::string kInto = "\xE6\x88\x90";   // 成

TEST(FunAsrNanoPrompt, InstructionFollowsLanguageAndNormalisation) {
  struct Case {
    const char* language;
    bool itn;
    std::string want;
  };
  // A null and an empty language behave alike: no language part is added. A language appends kInto
  // and the code as given, itn = false appends the no-normalisation clause, and the colon closes
  // every form. So ("zh", false) gives all four parts in the order base, language, clause, colon.
  const Case cases[] = {
      {nullptr, false, kTranscribe + kNoNormalise + kColon},
      {"", false, kTranscribe + kNoNormalise + kColon},
      {"en", true, kTranscribe + kInto + "en" + kColon},
      {"zh", false, kTranscribe + kInto + "zh" + kNoNormalise + kColon},
      {nullptr, true, kTranscribe + kColon},
  };
  for (const Case& c : cases) EXPECT_EQ(fn::instruction_text(c.language, c.itn), c.want);
}

TEST(FunAsrNanoPrompt, MarkersAreSinglePiecesAndAudioSitsBetweenTheTurns) {
  TinyFunAsrNano m;
  Loaded l(m);
  const auto& tok = l.model().tokenizer;
  // EXPECT is used here because gtest's ASSERT macros return without a value, which a lambda
  // returning a vector cannot do.
  auto enc = [&tok](const std::string& text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(tok.encode(text, ids), TRANSCRIBE_OK);
    return ids;
  };
  std::vector<int32_t> want = {t::kImStart};
  auto append = [&want](const std::vector<int32_t>& ids) { want.insert(want.end(), ids.begin(), ids.end()); };
  append(enc("system\nYou are a helpful assistant."));
  want.push_back(t::kImEnd);
  append(enc("\n"));
  want.push_back(t::kImStart);
  append(enc("user\n" + fn::instruction_text("en", false)));
  // Everything before the first audio position counts as the prefix: the system turn, the user
  // marker and the instruction.
  const size_t prefix = want.size();
  // Three zero ids hold the places of the audio, matching the count of 3 handed to build_prompt
  // below.
  want.insert(want.end(), 3, 0);
  want.push_back(t::kImEnd);
  append(enc("\n"));
  want.push_back(t::kImStart);
  append(enc("assistant\n"));

  // The stale 99 shows that build_prompt replaces the contents of ids instead of appending, and -1
  // shows that prefix_len is really written.
  std::vector<int32_t> ids = {99};
  int32_t prefix_len = -1;
  ASSERT_EQ(fn::build_prompt(tok, l.model().chat, "en", false, 3, ids, prefix_len), TRANSCRIBE_OK);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(prefix_len, static_cast<int32_t>(prefix));
  // The prompt has to end in the newline piece because the designed decoder chain starts from it,
  // as the first link in StopsAtTheTokenBudget shows.
  EXPECT_EQ(ids.back(), t::byte_piece('\n'));

  // Two markers with no text between them must give exactly two ids, with no empty or stray piece
  // around them.
  std::vector<int32_t> plain;
  ASSERT_EQ(fn::encode_with_chat_markers(tok, l.model().chat, "<|im_end|><|im_start|>", plain),
            TRANSCRIBE_OK);
  EXPECT_EQ(plain, (std::vector<int32_t>{t::kImEnd, t::kImStart}));
}

TEST(FunAsrNanoPrompt, AudioPositionsAndContextSizes) {
  // With the flag off the count passes through unchanged. With it on, the count is divided by 8
  // and rounded up: 100 gives 13, 8 gives 1 and 9 gives 2.
  const std::pair<std::pair<int32_t, bool>, int32_t> counts[] = {
      {{100, false}, 100}, {{100, true}, 13}, {{1, true}, 1}, {{8, true}, 1}, {{9, true}, 2}};
  for (const auto& [in, want] : counts) EXPECT_EQ(fn::audio_token_count(in.first, in.second), want);
  // Capacity doubles from a floor of 1024 until the need fits. An exact fit stays put, and one
  // more position moves to the next size: 2048 stays 2048, 2049 becomes 4096.
  const std::pair<int32_t, int32_t> sizes[] = {
      {1, 1024}, {1024, 1024}, {1025, 2048}, {2048, 2048}, {2049, 4096}};
  for (const auto& [need, want] : sizes) EXPECT_EQ(fn::kv_capacity_for(need), want);
  TinyFunAsrNano m;
  // An n_ctx of 0 means no request and yields the full 4096. A larger request is cut to that
  // limit, while a smaller one such as 700 is honoured as it stands.
  for (const auto& [n_ctx, want] :
       {std::pair{0, 4096}, std::pair{5000, 4096}, std::pair{4096, 4096}, std::pair{700, 700}}) {
    Loaded l(m, TRANSCRIBE_FLASH_AUTO, n_ctx);
    EXPECT_EQ(fn::context_cap(l.session(), l.model().hparams), want) << n_ctx;
  }
}

TEST(FunAsrNanoRun, FollowsTheDesignedChainToTheEnd) {
  TinyFunAsrNano m;
  Loaded l(m);
  const std::vector<float> audio = t::test_audio(1.25);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.itn = TRANSCRIBE_TOGGLE_ON;
  ASSERT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), &rp),
            TRANSCRIBE_OK);
  const auto& s = l.session();
  EXPECT_EQ(s.text, " the cat sat");
  EXPECT_EQ(s.raw_text, " the cat sat");
  EXPECT_TRUE(s.valid);
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.segments[0].t0_ms, 0);
  // The single segment spans the whole input: 1.25 s of audio ends at 1250 ms, whatever the
  // decoder emitted.
  EXPECT_EQ(s.segments[0].t1_ms, 1250);
  // The language requested in the run parameters is not echoed back as a result.
  EXPECT_TRUE(s.language.empty());
  EXPECT_TRUE(s.words.empty());
  EXPECT_GT(s.frontend_us, 0);
  EXPECT_GT(s.encode_us, 0);
  EXPECT_GT(s.decode_us, 0);
  EXPECT_EQ(s.kv.n_ctx, 2048);  // the session's first cache is large enough and kept
}

TEST(FunAsrNanoRun, EndOfTextFirstGivesAnEmptyTranscript) {
  TinyFunAsrNano m;
  // Without links the tiny decoder picks end of text straight after the prompt. That counts as a
  // successful run with an empty transcript, not as a failure.
  m.chain.clear();
  Loaded l(m);
  const std::vector<float> audio = t::test_audio(0.5);
  ASSERT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_OK);
  EXPECT_EQ(l.session().text, "");
  EXPECT_TRUE(l.session().valid);
}

TEST(FunAsrNanoRun, StopsAtTheTokenBudget) {
  TinyFunAsrNano m;
  // Each pair maps the last token to the next one. The newline leads to " the", then " the" and "
  // cat" point at each other, so end of text is never reached and only the budget can stop the
  // loop.
  m.chain = {{t::byte_piece('\n'), t::kThe}, {t::kThe, t::kCat}, {t::kCat, t::kThe}};
  Loaded l(m);
  const std::vector<float> audio = t::test_audio(0.5);
  speech_test::LogCapture log;
  // Truncation is reported through the status, yet the text produced so far is kept and the
  // session stays valid.
  ASSERT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  std::string want;
  // 256 tokens at two per round make 128 repeats of " the cat".
  for (int i = 0; i < 128; ++i) want += " the cat";
  EXPECT_EQ(l.session().text, want);
  EXPECT_TRUE(l.session().truncated);
  EXPECT_TRUE(l.session().valid);
  EXPECT_TRUE(log.contains("funasr_nano run: output truncated at 256 tokens", TRANSCRIBE_LOG_WARN));
}

TEST(FunAsrNanoRun, RefusesInputTooShortOrTooLongAndBadArguments) {
  TinyFunAsrNano m;
  {
    Loaded l(m);
    const std::vector<float> audio = t::test_audio(0.02);  // shorter than one analysis window
    speech_test::LogCapture log;
    EXPECT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("funasr_nano run: input too short (n_samples=320 -> T_lfr=0)"));
    // These calls go to fn::run directly, so its own checks on the session, the samples and the
    // count are what refuses them, not those of the public entry point.
    EXPECT_EQ(fn::run(nullptr, audio.data(), 10, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(fn::run(l.raw_session(), nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(fn::run(l.raw_session(), audio.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
  {
    // A 300-token context cannot hold the prompt, one second of audio positions and any output, so
    // the run has to be refused before decoding and leave no valid result.
    Loaded l(m, TRANSCRIBE_FLASH_AUTO, 300);
    const std::vector<float> audio = t::test_audio(1.0);
    speech_test::LogCapture log;
    EXPECT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("leave no room for output within the 300-token context"));
    EXPECT_FALSE(l.session().valid);
  }
}

// Ignores its user pointer and asks to stop at every poll, so the first check in the run takes
// effect.
bool always_abort(void*) {
  return true;
}

TEST(FunAsrNanoRun, AbortBeforeWork) {
  TinyFunAsrNano m;
  Loaded l(m);
  l.session().abort_callback = always_abort;
  const std::vector<float> audio = t::test_audio(0.5);
  EXPECT_EQ(fn::run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.session().aborted);
  // A null scheduler proves that the abort was noticed before any graph was set up.
  EXPECT_EQ(l.session().sched, nullptr);  // nothing was computed
}

}  // namespace
