// qwen3_asr runs end to end on tiny files: designed decoders follow their token chains to
// the end, with the language detected from the answer line or forced by the hint; the
// prompt's layout and the reading of answer lines; contexts, budgets, aborts and bad
// inputs end runs with their statuses and messages.
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/qwen3_asr/model.h"
#include "speech/models/qwen3_asr/prompt.h"
#include "speech/models/qwen3_asr/run.h"
#include "speech/models/qwen3_asr/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/kit/whole_text_checks.h"
#include "tests/speech/models/qwen3_asr/qwen3_asr_fixture.h"

namespace {

using namespace qwen3_asr_test;
using transcribe::qwen3_asr::QwenAsrModel;
using transcribe::qwen3_asr::QwenAsrSession;
namespace qa = transcribe::qwen3_asr;

// Loads a tiny model and lets a test run a number of seconds of test audio through the C
// interface. The inherited constructors take the fixture and, where a test limits it, the context
// size.
class Session : public speech_test::FixtureRun<QwenAsrModel, QwenAsrSession> {
 public:
  using FixtureRun::FixtureRun;
  // A null language asks for detection, any other value forces that language. The audio and the
  // parameters are locals that live until transcribe_run returns; what a test reads afterwards
  // comes from the session.
  transcribe_status run(double seconds, const char* language = nullptr) {
    const std::vector<float> audio = test_audio(seconds);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = language;
    return transcribe_run(raw_session(), audio.data(), static_cast<int32_t>(audio.size()), &rp);
  }
};

using speech_test::ScopedEnv;

TEST(QwenAsrRun, DetectsTheLanguageAndFollowsTheChainToTheEnd) {
  Session r(TinyQwenAsr{});
  ASSERT_EQ(r.run(0.25), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "the cat sat");
  // The raw text keeps the answer line with its marker, while the text starts after the marker.
  EXPECT_EQ(r.raw(), "language English<asr_text>the cat sat");
  const QwenAsrSession& s = r.session();
  EXPECT_EQ(s.language, "en");
  speech_test::expect_whole_text_session(s, "the cat sat", 250);
  // 0.25 s are 51 frames: chunks of 20, 20 and 11 frames give 3 + 3 + 2 audio tokens.
  EXPECT_EQ(s.enc_out.size(), 8u * 32);
}

TEST(QwenAsrRun, ForcedLanguageContinuesAfterTheHint) {
  Session r(TinyQwenAsr{});
  ASSERT_EQ(r.run(0.1, "de"), TRANSCRIBE_OK);
  // With a hint the prompt itself already ends in the language line and its marker, so the model's
  // answer is the transcript alone and raw and text agree.
  EXPECT_EQ(r.text(), "the cat sat");
  EXPECT_EQ(r.raw(), "the cat sat");
  // Nothing was detected, so the session does not repeat the forced language.
  EXPECT_EQ(r.session().language, "");
}

TEST(QwenAsrRun, LanguageOutsideTheTableIsRefused) {
  Session r(TinyQwenAsr{});
  // The capture is set up before the run so that it sees the message the run logs.
  speech_test::LogCapture log;
  EXPECT_EQ(r.run(0.1, "xx"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(
      log.contains("qwen3_asr: no canonical publisher name for language=\"xx\"", TRANSCRIBE_LOG_ERROR));
}

TEST(QwenAsrRun, FirstTokenAtTheEndGivesAnEmptyTranscript) {
  TinyQwenAsr tiny;
  // With no successors in the chain the first token after the prompt is the end. That counts as a
  // finished run with an empty result, not as an error.
  tiny.chain = {};
  Session r(tiny);
  ASSERT_EQ(r.run(0.1), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.raw(), "");
  EXPECT_TRUE(r.session().valid);
}

TEST(QwenAsrRun, StopsAtTheGenerationBudget) {
  TinyQwenAsr tiny;
  // Three tokens lead to the marker, then the loop token repeats without an end.
  tiny.chain = {
      {kNewline, kLanguage}, {kLanguage, kEnglish}, {kEnglish, kAsrText}, {kAsrText, kLoop}, {kLoop, kLoop}};
  Session r(tiny);
  speech_test::LogCapture log;
  ASSERT_EQ(r.run(0.1), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(r.session().truncated);
  EXPECT_TRUE(r.session().valid);
  std::string loops;
  // The budget of 256 less the three tokens of the answer line leaves 253 loops. The text keeps
  // the space in front of its first word.
  for (int i = 0; i < 253; ++i) loops += " loop";
  EXPECT_EQ(r.text(), loops);
  EXPECT_TRUE(log.contains("qwen3_asr run: output truncated at 256 tokens", TRANSCRIBE_LOG_WARN));
}

TEST(QwenAsrRun, ContextMustHoldThePromptAndTheBudget) {
  // 0.1 s: 21 frames in chunks of 20 and 1, 3 + 1 audio tokens; a prompt of 4 + 15 = 19 tokens.
  struct Case {
    // The limit asked for by the session, where 0 sets none, beside the limit of the model. The
    // smaller one counts, so 5000 with a model of 274 positions is refused.
    int32_t n_ctx;
    int32_t max_positions;
    transcribe_status status;
  };
  // The run needs 4 audio + 15 prompt + 256 output = 275 positions. The cases put each limit once
  // exactly at that number and once one below it.
  const Case cases[] = {
      {275, 1024, TRANSCRIBE_OK},
      {274, 1024, TRANSCRIBE_ERR_INPUT_TOO_LONG},
      {0, 275, TRANSCRIBE_OK},
      {5000, 274, TRANSCRIBE_ERR_INPUT_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_ctx);
    TinyQwenAsr tiny;
    tiny.max_positions = c.max_positions;
    Session r(tiny, c.n_ctx);
    speech_test::LogCapture log;
    EXPECT_EQ(r.run(0.1), c.status);
    // Both refused cases end up with a context of 274, one from the session and one from the
    // model, so the same message fits both.
    if (c.status == TRANSCRIBE_ERR_INPUT_TOO_LONG)
      EXPECT_TRUE(
          log.contains("qwen3_asr run: input too long \xE2\x80\x94 4 audio + 15 prompt tokens leave no room "
                       "for output within the 274-token context (need 275)",
                       TRANSCRIBE_LOG_ERROR));
    else
      EXPECT_EQ(r.text(), "the cat sat");
  }
}

TEST(QwenAsrRun, CacheGrowsOnlyWhenTheWindowNeedsIt) {
  Session r(TinyQwenAsr{});
  ASSERT_EQ(r.run(0.1), TRANSCRIBE_OK);
  EXPECT_EQ(r.session().kv.n_ctx, qa::kInitialKvPositions);  // 1024 needed, 2048 kept
  // The window steps up in powers of two and is cut at the second argument: 1024 stays as it is,
  // 1025 goes to 2048, and 3000 would pass the limit and becomes 2500.
  EXPECT_EQ(qa::kv_window(1024, 4096), 1024);
  EXPECT_EQ(qa::kv_window(1025, 4096), 2048);
  EXPECT_EQ(qa::kv_window(3000, 2500), 2500);
}

TEST(QwenAsrRun, SecondRunClearsTheCacheAndRepeats) {
  Session r(TinyQwenAsr{});
  ASSERT_EQ(r.run(0.3), TRANSCRIBE_OK);
  // The second audio is shorter than the first, so entries of the longer run left in the cache
  // could disturb its answer. The end time of 50 ms shows that the segments are those of this run.
  ASSERT_EQ(r.run(0.05), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "the cat sat");
  EXPECT_EQ(r.session().segments[0].t1_ms, 50);
}

TEST(QwenAsrRun, AbortAndBadArgumentsEndTheRun) {
  Session r(TinyQwenAsr{});
  // The callback asks for an abort whenever it is polled, and it stays installed for the calls
  // below.
  r.session().abort_callback = [](void*) { return true; };
  EXPECT_EQ(r.run(0.1), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(r.session().aborted);
  const float one = 0.0f;
  // These calls go to qa::run directly, so its own argument checks are tested. The last two return
  // the argument error although the session's callback still asks for an abort, so the arguments
  // are checked first.
  EXPECT_EQ(qa::run(nullptr, &one, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qa::run(r.raw_session(), nullptr, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qa::run(r.raw_session(), &one, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(QwenAsrRun, PerfBreakdownIsLoggedOnRequest) {
  ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
  Session r(TinyQwenAsr{});
  speech_test::LogCapture log;
  ASSERT_EQ(r.run(0.1), TRANSCRIBE_OK);
  EXPECT_TRUE(log.contains("qwen3_asr perf breakdown:\n  mel", TRANSCRIBE_LOG_DEBUG));
  EXPECT_TRUE(log.contains("(6 steps,", TRANSCRIBE_LOG_DEBUG));  // seven tokens, the first from the prefill
}

TEST(QwenAsrPrompt, LayoutWithAndWithoutTheHint) {
  Session r(TinyQwenAsr{});
  const QwenAsrModel& m = r.model();
  std::vector<int32_t> prompt;
  std::vector<int64_t> placeholders;
  // The layout has 15 fixed tokens, with an empty system turn, plus one pad for each audio token.
  // The pads start at index 9, right after the audio start token, and the placeholders list their
  // indices.
  qa::build_prompt(m.hparams, m.chat, 2, nullptr, prompt, placeholders);
  EXPECT_EQ(prompt, (std::vector<int32_t>{kImStart, kSystem, kNewline, kImEnd, kNewline, kImStart, kUser,
                                          kNewline, kAudioStart, kAudioPad, kAudioPad, kAudioEnd, kImEnd,
                                          kNewline, kImStart, kAssistant, kNewline}));
  EXPECT_EQ(placeholders, (std::vector<int64_t>{9, 10}));
  std::vector<int32_t> hint;
  ASSERT_EQ(qa::build_language_hint(m.tokenizer, "en", hint), TRANSCRIBE_OK);
  // The expected hint is the encoded words followed by the marker as a single id.
  std::vector<int32_t> words;
  ASSERT_EQ(m.tokenizer.encode("language English", words), TRANSCRIBE_OK);
  words.push_back(kAsrText);
  EXPECT_EQ(hint, words);
  // The vectors still hold the previous prompt, so this also shows that they are replaced and not
  // appended to: 15 fixed tokens, one pad and the hint.
  qa::build_prompt(m.hparams, m.chat, 1, &hint, prompt, placeholders);
  EXPECT_EQ(prompt.size(), 16u + hint.size());
  EXPECT_EQ(prompt.back(), kAsrText);
  EXPECT_EQ(placeholders, (std::vector<int64_t>{9}));
}

TEST(QwenAsrPrompt, HintNeedsTheTableAndAnEncodingTokenizer) {
  Session r(TinyQwenAsr{});
  // This is a copy, so the entries erased below stay in the loaded model.
  transcribe::Tokenizer tok = r.model().tokenizer;
  std::vector<int32_t> hint = {1, 2};
  EXPECT_EQ(qa::build_language_hint(tok, "mk", hint), TRANSCRIBE_OK);
  // Language codes are matched with their case. The hint still holds the tokens of the call
  // before, and a refused call must leave it empty.
  EXPECT_EQ(qa::build_language_hint(tok, "EN", hint), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(hint.empty());
  tok.vocab.erase("<asr_text>");
  tok.added_tokens.erase("<asr_text>");
  speech_test::LogCapture log;
  EXPECT_EQ(qa::build_language_hint(tok, "en", hint), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(
      log.contains("qwen3_asr: tokenizer vocab missing <asr_text> special token", TRANSCRIBE_LOG_ERROR));
  // The marker is still missing here, yet the message is now the one about merges: the encoder is
  // checked before the marker is looked up.
  tok.merge_ranks.clear();
  EXPECT_EQ(qa::build_language_hint(tok, "en", hint), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(
      log.contains("qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint",
                   TRANSCRIBE_LOG_ERROR));
}

TEST(QwenAsrAnswer, ReadsTranscriptAndLanguage) {
  struct Case {
    const char* raw;
    // False stands for a run whose language was forced, where a name in the answer is not
    // reported.
    bool detect;
    const char* transcript;
    const char* language;
  };
  // The split is at the first marker, and a later one stays in the transcript. White space after
  // the language name is dropped, but white space in the transcript is kept. A name that is
  // unknown or written in another case gives no language, though its line is still cut off.
  // Without a complete marker the whole answer is the transcript.
  const Case cases[] = {
      {"language English <asr_text>hello there", true, "hello there", "en"},
      {"language Macedonian\t\n<asr_text> zdravo ", true, " zdravo ", "mk"},
      {"language Klingon<asr_text>qapla", true, "qapla", ""},
      {"language english<asr_text>case matters", true, "case matters", ""},
      {"no marker at all", true, "no marker at all", ""},
      {"language German<asr_text>forced", false, "forced", ""},
      {"<asr_text>a<asr_text>b", true, "a<asr_text>b", ""},
      {"<asr_text>language German", true, "language German", ""},
      {"<asr_", true, "<asr_", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const qa::AnswerLine a = qa::read_answer(c.raw, c.detect);
    EXPECT_EQ(a.transcript, c.transcript);
    EXPECT_EQ(a.language, c.language);
  }
}

}  // namespace
