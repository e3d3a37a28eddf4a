// The moss prompt layout with its time markers, the time-marker reader, and transcript
// parsing over a table of well-formed and malformed model outputs (parsing never fails).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/speech/kit/case_name.h"

#include "speech/models/moss/transcript.h"

namespace {

namespace mo = transcribe::moss;

// Placeholder 99, prefix 1 and 2, suffix 3 and digits 50 to 59 do not overlap, so a token's value
// tells which part of the prompt it came from.
mo::MossHParams marker_hparams(float per_second, int32_t every, bool on) {
  mo::MossHParams hp;
  hp.audio_token_id = 99;
  hp.audio_tokens_per_second = per_second;
  hp.time_marker_every_seconds = every;
  hp.enable_time_marker = on;
  hp.prompt_prefix_tokens = {1, 2};
  hp.prompt_suffix_tokens = {3};
  for (int32_t i = 0; i < 10; ++i) hp.digit_tokens.push_back(50 + i);
  return hp;
}

// An interval is 12.5 * 10 = 125 placeholders. Among 313 of them, markers follow the 125th and the
// 250th, reading "10" and "20", which adds four digit tokens: 313 + 4 = 317 between prefix and
// suffix.
TEST(MossPrompt, MarkersFollowEveryIntervalOfPlaceholders) {
  const mo::MossHParams hp = marker_hparams(12.5f, 10, true);
  std::vector<int32_t> tokens, positions;
  mo::build_prompt(hp, 313, tokens, positions);
  ASSERT_EQ(tokens.size(), 2u + 317u + 1u);
  ASSERT_EQ(positions.size(), 313u);
  EXPECT_EQ(tokens[2 + 125], 51);  // "1"
  EXPECT_EQ(tokens[2 + 126], 50);  // "0"
  // A full interval takes 127 tokens, 125 placeholders and two digits, so the second marker lies
  // that much further on.
  EXPECT_EQ(tokens[2 + 127 + 125], 52);
  EXPECT_EQ(tokens[2 + 127 + 126], 50);
  EXPECT_EQ(positions.front(), 2);
  // The 126th placeholder comes after the first marker's two digits. Positions index the whole
  // prompt, prefix included.
  EXPECT_EQ(positions[125], 2 + 127);
  EXPECT_EQ(positions.back(), 2 + 316);
  for (int32_t p : positions) EXPECT_EQ(tokens[static_cast<size_t>(p)], 99);
  EXPECT_EQ(tokens.back(), 3);
}

TEST(MossPrompt, NoMarkersWithoutAUsableRate) {
  struct Case {
    float per_second;
    int32_t every;
    bool on;
  };
  // The first rate gives 0.05 * 10 = 0.5 placeholders per interval, less than one. The others
  // switch markers off, use a zero interval, or give a rate that is not a number, negative or far
  // too large for an integer count. Each leaves a plain prompt of 2 + 40 + 1 = 43 tokens.
  for (const Case& c : {Case{0.05f, 10, true}, Case{12.5f, 10, false}, Case{12.5f, 0, true},
                        Case{NAN, 10, true}, Case{-3.0f, 10, true}, Case{1e30f, 10, true}}) {
    std::vector<int32_t> tokens, positions;
    mo::build_prompt(marker_hparams(c.per_second, c.every, c.on), 40, tokens, positions);
    EXPECT_EQ(tokens.size(), 43u);
    EXPECT_EQ(positions.size(), 40u);
  }
}

TEST(MossTimeMarker, ReadsMillisecondsAndRefusesMalformedMarkers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ms;
  };
  // Digits past the third decimal round to the nearest millisecond: 1.2345 gives 1235, 1.2344
  // gives 1234. The longest accepted value is 9223372036854775 seconds, whose milliseconds still
  // fit in 64 bits; the next one would overflow and is refused. A decimal point needs digits on
  // both sides.
  for (const Case& c :
       {Case{"[7]", true, 7000}, Case{"[1.5]", true, 1500}, Case{"[0.05]", true, 50},
        Case{"[1.2345]", true, 1235}, Case{"[1.2344]", true, 1234}, Case{"[12.000999]", true, 12001},
        Case{"[9223372036854775]", true, 9223372036854775000}, Case{"[92233720368547758]", false, 0},
        Case{"[1.]", false, 0}, Case{"[.5]", false, 0}, Case{"[1", false, 0}, Case{"[1.5", false, 0},
        Case{"[a]", false, 0}, Case{"[]", false, 0}, Case{"[1x]", false, 0}}) {
    int64_t ms = -1;
    size_t end = 0;
    EXPECT_EQ(mo::parse_time_marker(c.text, 0, ms, end), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
      // On success `end` is the index just past the closing bracket, where a caller goes on
      // reading.
      EXPECT_EQ(end, std::string(c.text).size());
    }
  }
}

struct Seg {
  std::string text;
  int64_t t0, t1;
  int32_t speaker;
};

struct ParseCase {
  const char* name;
  std::string text;
  int32_t diarize;
  int32_t timestamps;
  std::vector<Seg> segments;
  size_t speaker_segments;
  std::string full;
  int32_t kind;
};

class MossTranscriptParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(MossTranscriptParse, GivesItsSegments) {
  const ParseCase& c = GetParam();
  transcribe_run_params params{};
  params.diarize = c.diarize;
  params.timestamps = c.timestamps;
  // The 2500 is the audio's length in milliseconds, which appears in the table as the end of a
  // last turn that has no closing marker.
  const mo::TranscriptResults r = mo::make_results(&params, c.text, 2500);
  EXPECT_EQ(r.raw_text, c.text);
  EXPECT_EQ(r.text, c.full);
  EXPECT_EQ(r.timestamp_kind, c.kind);
  ASSERT_EQ(r.segments.size(), c.segments.size());
  for (size_t i = 0; i < c.segments.size(); ++i) {
    EXPECT_EQ(r.segments[i].text, c.segments[i].text) << i;
    EXPECT_EQ(r.segments[i].t0_ms, c.segments[i].t0) << i;
    EXPECT_EQ(r.segments[i].t1_ms, c.segments[i].t1) << i;
    EXPECT_EQ(r.segments[i].speaker, c.segments[i].speaker) << i;
  }
  ASSERT_EQ(r.speakers.size(), c.speaker_segments);
  // A preamble segment has no speaker segment of its own.
  const size_t offset = r.segments.size() - r.speakers.size();
  for (size_t i = 0; i < r.speakers.size(); ++i) {
    EXPECT_EQ(r.speakers[i].speaker, r.segments[offset + i].speaker);
    EXPECT_EQ(r.speakers[i].t0_ms, r.segments[offset + i].t0_ms);
    // The text carries no confidence, so the score is NaN, which never compares equal and has to
    // be tested with isnan.
    EXPECT_TRUE(std::isnan(r.speakers[i].score));
  }
}

constexpr int32_t kOn = TRANSCRIBE_TOGGLE_ON;
constexpr int32_t kDefault = TRANSCRIBE_TOGGLE_DEFAULT;
constexpr int32_t kTsDefault = TRANSCRIBE_TIMESTAMPS_DEFAULT;
constexpr int32_t kTsNone = TRANSCRIBE_TIMESTAMPS_NONE;
constexpr int32_t kSegment = TRANSCRIBE_TIMESTAMPS_SEGMENT;
// The same text that the default chain in the model fixture generates.
const std::string kTwo = "[0.00][S1]Hello.[1.20][1.30][S2]Hi.[2.00]";

// A turn without a closing marker ends where the next one starts, or at 2500 if it is the last. An
// end before the start is raised to it: in times_out_of_order the marker 1.00 follows a turn begun
// at 2000, giving 2000 to 2000. Speaker numbers start at 1 and must fit in 32 signed bits, so [S0]
// and [S2147483648] stay as plain text. An empty turn keeps its segment but adds nothing to the
// joined text.
const ParseCase kParseCases[] = {
    {"two_speakers",
     kTwo,
     kOn,
     kTsDefault,
     {{"Hello.", 0, 1200, 1}, {"Hi.", 1300, 2000, 2}},
     2,
     "Hello. Hi.",
     kSegment},
    {"no_diarize",
     kTwo,
     kDefault,
     kTsDefault,
     {{"Hello.", 0, 1200, 0}, {"Hi.", 1300, 2000, 0}},
     0,
     "Hello. Hi.",
     kSegment},
    {"no_diarize_no_times",
     kTwo,
     kDefault,
     kTsNone,
     {{"Hello.", 0, 0, 0}, {"Hi.", 0, 0, 0}},
     0,
     "Hello. Hi.",
     0},
    {"diarize_no_times", kTwo, kOn, kTsNone, {{"Hello.", 0, 0, 1}, {"Hi.", 0, 0, 2}}, 2, "Hello. Hi.", 0},
    {"tags_without_times",
     "[S1]one [S2]two",
     kOn,
     kTsDefault,
     {{"one", 0, 0, 1}, {"two", 0, 2500, 2}},
     2,
     "one two",
     kSegment},
    {"preamble",
     "Intro [0.50][S1]text",
     kOn,
     kTsDefault,
     {{"Intro", 0, 500, 0}, {"text", 500, 2500, 1}},
     1,
     "Intro text",
     kSegment},
    {"marker_pair_without_turn",
     "[1.00][2.00][S3]x",
     kOn,
     kTsDefault,
     {{"[1.00]", 0, 2000, 0}, {"x", 2000, 2500, 3}},
     1,
     "[1.00] x",
     kSegment},
    {"no_speaker_tags",
     "[S0] and [S] only",
     kOn,
     kTsDefault,
     {{"[S0] and [S] only", 0, 2500, 0}},
     0,
     "[S0] and [S] only",
     0},
    {"marker_inside_turn",
     "[S1]at [5] pm",
     kOn,
     kTsDefault,
     {{"at [5] pm", 0, 2500, 1}},
     1,
     "at [5] pm",
     kSegment},
    {"unterminated_marker", "[S1]a [1.5", kOn, kTsDefault, {{"a [1.5", 0, 2500, 1}}, 1, "a [1.5", kSegment},
    {"times_out_of_order",
     "[2.00][S1]late[1.00][S2]early",
     kOn,
     kTsDefault,
     {{"late", 2000, 2000, 1}, {"early", 1000, 2500, 2}},
     2,
     "late early",
     kSegment},
    {"overlong_marker",
     "[S1]x[99999999999999999999]y",
     kOn,
     kTsDefault,
     {{"x[99999999999999999999]y", 0, 2500, 1}},
     1,
     "x[99999999999999999999]y",
     kSegment},
    {"speaker_too_large",
     "[S2147483648]x",
     kOn,
     kTsDefault,
     {{"[S2147483648]x", 0, 2500, 0}},
     0,
     "[S2147483648]x",
     0},
    {"empty_turn", "[S1][S2]b", kOn, kTsDefault, {{"", 0, 0, 1}, {"b", 0, 2500, 2}}, 2, "b", kSegment},
    {"empty_text", "", kOn, kTsDefault, {{"", 0, 2500, 0}}, 0, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Texts, MossTranscriptParse, ::testing::ValuesIn(kParseCases),
                         speech_test::CaseName());

// Null parameters act like a request for neither speakers nor times. The tags still split the text
// into two segments; only their numbers are cleared.
TEST(MossTranscript, WithoutParamsSpeakersAndTimesAreDropped) {
  const mo::TranscriptResults r = mo::make_results(nullptr, kTwo, 2500);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[1].speaker, 0);
  EXPECT_EQ(r.segments[1].t1_ms, 0);
  EXPECT_TRUE(r.speakers.empty());
  EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
}

}  // namespace
