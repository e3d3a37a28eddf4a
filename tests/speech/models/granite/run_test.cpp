// Transcribing with tiny granite models whose designed decoders follow a chosen token
// chain: plain transcripts in both prompt formats, word timestamps and speaker turns
// parsed from the output, truncation at the output budget, the context limit, the task
// checks and prompts, and the text parsers on their edge cases.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/granite/model.h"
#include "speech/models/granite/prompt.h"
#include "speech/models/granite/session.h"
#include "speech/models/granite/transcript.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/granite/granite_fixture.h"

namespace {

using granite_test::TinyGranite;
using speech_test::GgufFixture;
namespace gr = transcribe::granite;

// The optional keys callback can add metadata to the fixture file before it is loaded, which the
// tests use to switch on capabilities.
class Loaded : public speech_test::LoadedModelSessions {
 public:
  explicit Loaded(const TinyGranite& m, const std::function<void(GgufFixture&)>& keys = {})
      : LoadedModelSessions(speech_test::fixture_writer(m, keys)) {}
  // The downcast holds because the fixture always writes a granite model.
  gr::GraniteModel& model() { return *static_cast<gr::GraniteModel*>(raw_model()); }
};

// Starts from the library's defaults, so a test sets only the fields it is about.
transcribe_run_params params(int32_t timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = timestamps;
  return p;
}

TEST(GraniteRun, DesignedChainTranscribesInTheRoleFormat) {
  Loaded l(TinyGranite{});
  transcribe_session* s = l.session();
  const std::vector<float> audio = granite_test::test_audio(0.5);
  const transcribe_run_params p = params();
  ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), " hello world");
  EXPECT_EQ(transcribe_returned_timestamp_kind(s), TRANSCRIBE_TIMESTAMPS_NONE);
  // Without timestamps the whole clip forms one segment, from 0 to its length of 500 ms.
  ASSERT_EQ(s->segments.size(), 1u);
  EXPECT_EQ(s->segments[0].t0_ms, 0);
  EXPECT_EQ(s->segments[0].t1_ms, 500);
  EXPECT_FALSE(s->truncated);
  const auto& gs = *static_cast<const gr::GraniteSession*>(s);
  // 0.5 s: 101 frames, 50 rows, 9 windows of 6 rows, 3 embeddings each.
  EXPECT_EQ(gs.n_audio, 27);
  // The cache size is rounded to a multiple of 256 positions, so runs of similar length can share
  // one allocation.
  EXPECT_EQ(gs.kv.n_ctx % 256, 0);
  // A second run of the same length keeps the cache.
  const ggml_tensor* cache = gs.kv.k;
  // Comparing the tensor pointer shows that the cache was reused rather than allocated again, and
  // the repeated text shows that nothing from the first run leaks into the second.
  ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
  EXPECT_EQ(gs.kv.k, cache);
  EXPECT_STREQ(transcribe_full_text(s), " hello world");
}

TEST(GraniteRun, PlainFormatWithoutRolePieces) {
  TinyGranite tiny;
  tiny.role_pieces = false;  // the plain prompt ends with ':', whose slot maps to hello
  Loaded l(tiny);
  transcribe_session* s = l.session();
  const std::vector<float> audio = granite_test::test_audio(0.3);
  const transcribe_run_params p = params();
  ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), " hello world");
  // The prompt is built a second time here, since the run does not expose the one it used. The
  // audio embeddings belong between prefix and suffix.
  gr::GranitePrompt prompt;
  ASSERT_EQ(gr::build_prompt(l.model(), &p, prompt), TRANSCRIBE_OK);
  EXPECT_EQ(l.model().tokenizer.decode(prompt.prefix.data(), static_cast<int32_t>(prompt.prefix.size())),
            "USER: ");
  EXPECT_EQ(l.model().tokenizer.decode(prompt.suffix.data(), static_cast<int32_t>(prompt.suffix.size())),
            "can you transcribe the speech into a written format?\n ASSISTANT:");
}

TEST(GraniteRun, FirstTokenEndOfTextGivesAnEmptyTranscript) {
  TinyGranite tiny;
  // With no links in the chain, the end token is the first one chosen. The run still succeeds and
  // reports one segment, whose text is empty.
  tiny.chain = {};
  Loaded l(tiny);
  transcribe_session* s = l.session();
  const std::vector<float> audio = granite_test::test_audio(0.2);
  const transcribe_run_params p = params();
  ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), "");
  ASSERT_EQ(s->segments.size(), 1u);
  EXPECT_EQ(s->segments[0].text, "");
}

TEST(GraniteRun, EndlessChainIsCutAtTheOutputBudget) {
  TinyGranite tiny;
  // Hello follows itself, so only the output budget can stop this run.
  tiny.chain = {{granite_test::kEor, granite_test::kHello}, {granite_test::kHello, granite_test::kHello}};
  Loaded l(tiny);
  transcribe_session* s = l.session();
  const std::vector<float> audio = granite_test::test_audio(0.2);
  const transcribe_run_params p = params();
  // Must be in place before the run, as it has to catch the warning logged during it.
  speech_test::LogCapture log;
  ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &p),
            TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // The error status does not discard the text: all 256 decoded tokens must still be readable.
  std::string expected;
  for (int i = 0; i < 256; ++i) expected += " hello";
  EXPECT_EQ(std::string(transcribe_full_text(s)), expected);
  EXPECT_TRUE(log.contains("granite run: output truncated at 256 tokens", TRANSCRIBE_LOG_WARN));
}

TEST(GraniteRun, PromptPlusOutputBudgetMustFitTheContext) {
  Loaded l(TinyGranite{});
  const std::vector<float> audio = granite_test::test_audio(0.3);
  const transcribe_run_params p = params();
  // The number of audio embeddings is known only after a run, so a first session without a set
  // limit supplies it.
  transcribe_session* probe = l.session();
  ASSERT_EQ(transcribe_run(probe, audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
  gr::GranitePrompt prompt;
  ASSERT_EQ(gr::build_prompt(l.model(), &p, prompt), TRANSCRIBE_OK);
  // M counts every position filled before decoding: prompt prefix, audio embeddings and prompt
  // suffix.
  const int32_t M = static_cast<int32_t>(prompt.prefix.size() + prompt.suffix.size()) +
                    static_cast<const gr::GraniteSession*>(probe)->n_audio;
  // The limit is inclusive: M + 256 just holds the prompt and the full budget, and one position
  // less is refused. The budget is reserved in full, although this transcript needs only a few
  // tokens.
  transcribe_session* fits = l.session(M + 256);
  EXPECT_EQ(transcribe_run(fits, audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(fits), " hello world");
  transcribe_session* short_ctx = l.session(M + 255);
  speech_test::LogCapture log;
  EXPECT_EQ(transcribe_run(short_ctx, audio.data(), static_cast<int32_t>(audio.size()), &p),
            TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains("granite run: input too long"));
}

TEST(GraniteRun, WordTimestampsComeFromTheInlineTags) {
  TinyGranite tiny;
  // The chain starts at kEor because that is the last token of the role prompt, so its successor
  // is the first output token.
  tiny.chain = {{granite_test::kEor, granite_test::kHello},
                {granite_test::kHello, granite_test::kTag},
                {granite_test::kTag, granite_test::kWorld},
                {granite_test::kWorld, granite_test::kEot}};
  Loaded l(tiny, [](GgufFixture& g) { g.set_bool("stt.capability.word_timestamps", true); });
  transcribe_session* s = l.session();
  const std::vector<float> audio = granite_test::test_audio(1.0);
  const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_WORD);
  ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), "hello world");
  EXPECT_EQ(transcribe_returned_timestamp_kind(s), TRANSCRIBE_TIMESTAMPS_WORD);
  ASSERT_EQ(s->words.size(), 2u);
  // The tag [T:45] counts hundredths of a second, so hello ends at 450 ms and world starts there.
  // World has no tag of its own and therefore ends with the clip, at 1000 ms.
  EXPECT_EQ(s->words[0].t1_ms, 450);
  EXPECT_EQ(s->words[1].t0_ms, 450);
  EXPECT_EQ(s->words[1].t1_ms, 1000);
  // raw_text keeps the decoder output with its tags and leading space, while the full text has
  // both removed.
  EXPECT_EQ(s->raw_text, " hello [T:45] world");
}

TEST(GraniteRun, SpeakerTurnsWhenDiarizationIsAsked) {
  TinyGranite tiny;
  tiny.chain = {{granite_test::kEor, granite_test::kSpk1},
                {granite_test::kSpk1, granite_test::kHello},
                {granite_test::kHello, granite_test::kEot}};
  Loaded l(tiny, [](GgufFixture& g) { g.set_bool("stt.capability.speaker_diarization", true); });
  transcribe_session* s = l.session();
  const std::vector<float> audio = granite_test::test_audio(0.3);
  transcribe_run_params p = params();
  p.diarize = TRANSCRIBE_TOGGLE_ON;
  ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), "hello");
  ASSERT_EQ(s->segments.size(), 1u);
  // The number comes from the decoded speaker label, which is itself stripped from the text.
  EXPECT_EQ(s->segments[0].speaker, 1);
  ASSERT_EQ(s->speaker_segments.size(), 1u);
  // The output holds no confidence for a turn, so the score is NaN, which needs isnan because NaN
  // compares unequal even to itself.
  EXPECT_TRUE(std::isnan(s->speaker_segments[0].score));
  // Diarization refuses translation and word timestamps.
  p.task = TRANSCRIBE_TASK_TRANSLATE;
  p.target_language = "fr";
  EXPECT_EQ(gr::run_validate(s, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The task is set back first, so the word timestamps are the only conflict left for the next
  // check.
  p.task = TRANSCRIBE_TASK_TRANSCRIBE;
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(gr::run_validate(s, &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  std::string instruction;
  speech_test::LogCapture log;
  // build_instruction refuses the same pair on its own, but with a different status than
  // run_validate.
  EXPECT_EQ(gr::build_instruction(l.model(), &p, instruction), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("granite: diarize=ON and timestamps=word are mutually exclusive tasks"));
  p.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  ASSERT_EQ(gr::build_instruction(l.model(), &p, instruction), TRANSCRIBE_OK);
  EXPECT_EQ(instruction,
            " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and "
            "[Speaker 2]: tags before speaker turns.");
}

TEST(GranitePrompt, InstructionsFollowTaskTargetAndVariant) {
  TinyGranite tiny;
  // The variant name takes part in choosing the wording: here the transcription instruction begins
  // with a space, while the translation one below does not.
  tiny.variant = "granite-speech-4.1-2b-plus";
  Loaded l(tiny);
  std::string instruction;
  transcribe_run_params p = params();
  ASSERT_EQ(gr::build_instruction(l.model(), &p, instruction), TRANSCRIBE_OK);
  EXPECT_EQ(instruction, " can you transcribe the speech into a written format?");
  gr::GranitePrompt prompt;
  ASSERT_EQ(gr::build_prompt(l.model(), &p, prompt), TRANSCRIBE_OK);
  const std::string prefix =
      l.model().tokenizer.decode(prompt.prefix.data(), static_cast<int32_t>(prompt.prefix.size()));
  EXPECT_NE(prefix.find("Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024."),
            std::string::npos);
  // The role markers frame the prompt: it opens with kSor, and both halves end with kEor. The last
  // of these is the token from which decoding continues.
  EXPECT_EQ(prompt.prefix.front(), granite_test::kSor);
  EXPECT_EQ(prompt.prefix.back(), granite_test::kEor);
  EXPECT_EQ(prompt.suffix.back(), granite_test::kEor);
  p.task = TRANSCRIBE_TASK_TRANSLATE;
  // Upper case is deliberate, as the code must match regardless of case.
  p.target_language = "FR";
  ASSERT_EQ(gr::build_instruction(l.model(), &p, instruction), TRANSCRIBE_OK);
  EXPECT_EQ(instruction, "can you translate the speech into French?");
  speech_test::LogCapture log;
  p.target_language = "xx";
  EXPECT_EQ(gr::build_instruction(l.model(), &p, instruction), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("granite: target_language 'xx' is not advertised"));
  // An empty target counts as missing and logs a different message than an unknown one.
  p.target_language = "";
  EXPECT_EQ(gr::build_instruction(l.model(), &p, instruction), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("granite: translate task requires --target-language"));
  // Two-letter and three-letter codes, a code with a region and English names are all accepted, in
  // either case. The German name deutsch is not, and an unknown target yields an empty word.
  const std::vector<std::pair<const char*, const char*>> targets = {
      {"de", "German"},   {"GER", "German"},  {"es", "Spanish"},     {"por", "Portuguese"},
      {"ja", "Japanese"}, {"ita", "Italian"}, {"zh-CN", "Mandarin"}, {"chinese", "Mandarin"},
      {"eng", "English"}, {"deutsch", ""}};
  for (const auto& [in, word] : targets) EXPECT_EQ(gr::target_language_word(in), word) << in;
}

// One parser input with its clip length in ms, the expected words as text, start and end, and the
// text left once the tags are gone.
struct WordCase {
  const char* text;
  int64_t duration;
  std::vector<std::tuple<std::string, int64_t, int64_t>> words;
  const char* clean;
};

TEST(GraniteTranscript, WordTagsOnTheirEdgeCases) {
  // Tags wrap every 1000 hundredths: after [T:990] at 9900 ms, [T:5] means 10000 + 50 = 10050 ms.
  // An untagged tail ends at the clip's duration, but never before it starts, so after [T:90] in a
  // 500 ms clip it runs from 900 to 900. Tags without a number or a closing bracket stay in the
  // text as words. A lone underscore is dropped, yet its tag still moves the clock, so y starts at
  // 300.
  const std::vector<WordCase> cases = {
      {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}, "hello world"},
      {"a [T:990] b [T:5]", 20000, {{"a", 0, 9900}, {"b", 9900, 10050}}, "a b"},
      {"a [T:10] tail", 500, {{"a", 0, 100}, {"tail", 100, 500}}, "a tail"},
      {"a [T:90] tail", 500, {{"a", 0, 900}, {"tail", 900, 900}}, "a tail"},
      {"x [T:] y", 700, {{"x [T:] y", 0, 700}}, "x [T:] y"},
      {"x [T: 12 y", 700, {{"x [T: 12 y", 0, 700}}, "x [T: 12 y"},
      {"x [T: 12 ] _ [T:30] y", 700, {{"x", 0, 120}, {"y", 300, 700}}, "x y"},
      {"  plain words  ", 800, {{"plain words", 0, 800}}, "plain words"},
      {"", 800, {}, ""},
  };
  for (const WordCase& c : cases) {
    std::vector<transcribe::WordResult> words;
    std::vector<transcribe::SegmentResult> segs;
    EXPECT_EQ(gr::parse_word_timestamps(c.text, c.duration, words, segs), c.clean) << c.text;
    ASSERT_EQ(words.size(), c.words.size()) << c.text;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, std::get<0>(c.words[i])) << c.text;
      EXPECT_EQ(words[i].t0_ms, std::get<1>(c.words[i])) << c.text;
      EXPECT_EQ(words[i].t1_ms, std::get<2>(c.words[i])) << c.text;
    }
    // No words means no segment either; otherwise a single segment spans the first word to the
    // last, with the word count in aux1.
    if (words.empty()) {
      EXPECT_TRUE(segs.empty());
    } else {
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].t0_ms, words.front().t0_ms);
      EXPECT_EQ(segs[0].t1_ms, words.back().t1_ms);
      EXPECT_EQ(segs[0].aux1, static_cast<int64_t>(words.size()));
    }
  }
}

TEST(GraniteTranscript, SpeakerLabelsOnTheirEdgeCases) {
  struct Case {
    const char* text;
    bool found;
    std::vector<std::pair<int32_t, std::string>> segments;
    size_t speaker_segments;
    const char* full;
  };
  // Text before the first label becomes a segment with speaker 0, but no speaker segment. A label
  // with nothing after it keeps its turn with empty text. The last three rows hold no usable
  // label: speaker 0, a number too large for int32_t, and a bracket that is never closed.
  const std::vector<Case> cases = {
      {"[Speaker 1]: hi [Speaker 2]: yo", true, {{1, "hi"}, {2, "yo"}}, 2, "hi yo"},
      {"intro [Speaker 2]:x", true, {{0, "intro"}, {2, "x"}}, 1, "intro x"},
      {"[Speaker 1]:", true, {{1, ""}}, 1, ""},
      {"[Speaker 0] text", false, {}, 0, ""},
      {"[Speaker 99999999999]: big", false, {}, 0, ""},
      {"[Speaker 3 no bracket", false, {}, 0, ""},
  };
  for (const Case& c : cases) {
    // One segment and a marker text are set beforehand, so the test can tell that a parse without
    // labels leaves both as they were, and that a successful one replaces them.
    std::vector<transcribe::SegmentResult> segs(1);
    std::vector<transcribe::SpeakerSegmentResult> speakers;
    std::string full = "untouched";
    EXPECT_EQ(gr::parse_speaker_turns(c.text, segs, speakers, full), c.found) << c.text;
    if (!c.found) {
      EXPECT_EQ(segs.size(), 1u);
      EXPECT_EQ(full, "untouched");
      continue;
    }
    ASSERT_EQ(segs.size(), c.segments.size()) << c.text;
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].speaker, c.segments[i].first) << c.text;
      EXPECT_EQ(segs[i].text, c.segments[i].second) << c.text;
    }
    EXPECT_EQ(speakers.size(), c.speaker_segments) << c.text;
    EXPECT_EQ(full, c.full) << c.text;
  }
}

}  // namespace
