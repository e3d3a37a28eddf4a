// Transcription through the moss run and run_batch slots on tiny models: a designed chain
// that writes a two-speaker transcript, chained chunks of audio, the generation cap, the
// context limit, and batched runs against one-by-one runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/moss/encoder.h"
#include "speech/models/moss/run.h"
#include "speech/models/moss/transcript.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/models/moss/loaded.h"

namespace {

using moss_test::Loaded;
using moss_test::test_audio;
using moss_test::TinyMoss;
namespace mo = transcribe::moss;

transcribe_run_params diarized() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.diarize = TRANSCRIBE_TOGGLE_ON;
  return p;
}

TEST(MossRun, DesignedChainGivesSpeakerTurns) {
  Loaded l(TinyMoss{});
  // The audio spans two full chunks and a short one. The last 0.3 seconds are 4800 samples, or 30
  // mel frames, 15 encoder frames and, merged in pairs and rounded up, 8 embeddings.
  const std::vector<float> audio = test_audio(2.3);
  const transcribe_run_params p = diarized();
  ASSERT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), &p),
            TRANSCRIBE_OK);
  const mo::MossSession& s = l.session();
  EXPECT_EQ(s.raw_text, "[0.00][S1]Hello.[1.20][1.30][S2]Hi.[2.00]");
  // The raw text keeps markers and tags; here they are removed and the turns joined with a space.
  EXPECT_EQ(s.text, "Hello. Hi.");
  ASSERT_EQ(s.segments.size(), 2u);
  EXPECT_EQ(s.segments[0].speaker, 1);
  // The second turn starts at its own marker, not where the first turn ended at 1200.
  EXPECT_EQ(s.segments[1].t0_ms, 1300);
  EXPECT_EQ(s.segments[1].t1_ms, 2000);
  EXPECT_EQ(s.speaker_segments.size(), 2u);
  EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  // Three one-second chunks: 25 + 25 + 8 embeddings.
  EXPECT_EQ(s.embeddings.size(), 58u * 32u);
}

// With an empty chain the prompt's last token leads straight to the end token, so nothing is
// generated. The run still succeeds and reports one segment.
TEST(MossRun, EndTokenFirstGivesOneEmptySegment) {
  TinyMoss m;
  m.chain = {};
  Loaded l(m);
  const std::vector<float> audio = test_audio(0.5);
  ASSERT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_OK);
  EXPECT_EQ(l.session().raw_text, "");
  ASSERT_EQ(l.session().segments.size(), 1u);
  // Without any time marker the segment ends with the audio, at 0.5 seconds.
  EXPECT_EQ(l.session().segments[0].t1_ms, 500);
}

TEST(MossRun, NeverEndingChainStopsAtTheCap) {
  TinyMoss m;
  // kS1 and kHello lead to each other, so the end token is never reached and only the generation
  // cap stops the run.
  m.chain = {{moss_test::kNewline, moss_test::kS1},
             {moss_test::kS1, moss_test::kHello},
             {moss_test::kHello, moss_test::kS1}};
  Loaded l(m);
  speech_test::LogCapture log;
  const std::vector<float> audio = test_audio(0.5);
  EXPECT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // A truncated run returns an error status, yet the session stays valid and keeps the text
  // generated up to the cap.
  EXPECT_TRUE(l.session().valid);
  EXPECT_TRUE(log.contains("moss run: output truncated at 256 tokens"));
  EXPECT_EQ(l.session().raw_text.rfind("[S1]Hello.[S1]", 0), 0u);
}

TEST(MossRun, PromptPlusReserveMustFitTheContext) {
  const std::vector<float> audio = test_audio(1.0);
  // 25 embeddings, one marker digit, 3 + 5 fixed tokens.
  const int32_t T_prompt = 3 + 25 + 1 + 5;
  // The two sessions bracket the limit: a context of 290 holds exactly the 34 prompt tokens plus
  // the reserve of 256, and 289 is one short. The single marker digit is there because 25
  // embeddings at 25 per second complete one interval.
  Loaded fits(TinyMoss{}, TRANSCRIBE_FLASH_AUTO, T_prompt + 256);
  EXPECT_EQ(transcribe_run(fits.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_OK);
  Loaded tight(TinyMoss{}, TRANSCRIBE_FLASH_AUTO, T_prompt + 255);
  speech_test::LogCapture log;
  EXPECT_EQ(transcribe_run(tight.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains(
      "moss run: input too long \xE2\x80\x94 34 prompt + 256 generation exceed the 289-token context."));
}

// The rows of the per-op table whose heading contains `heading`.
std::vector<std::string> op_table(const std::vector<speech_test::LogLine>& lines,
                                  const std::string& heading) {
  std::vector<std::string> rows;
  bool inside = false;
  for (const speech_test::LogLine& line : lines) {
    // Rows are told from headings by the three spaces after the tag. The first line without them
    // ends the table.
    const bool row = line.text.rfind("[profile]   ", 0) == 0;
    if (inside && !row) break;
    if (inside) rows.push_back(line.text);
    // Tested last, so that the heading itself is neither collected nor taken for the end of the
    // table. If no line matches, the result is empty and the caller's search for products fails.
    if (line.text.find(heading) != std::string::npos) inside = true;
  }
  return rows;
}

TEST(MossRun, PerOpProfileOnRequestLeavesTheTextAsItWas) {
  const std::vector<float> audio = test_audio(2.3);
  for (const char* perf : {"1", "0"}) {
    SCOPED_TRACE(perf);
    // Set before the model is loaded and held for the whole pass, so it covers both the load and
    // the run.
    const speech_test::ScopedEnv env("TRANSCRIBE_PERF_DEBUG", perf);
    Loaded l(TinyMoss{});
    speech_test::LogCapture log;
    ASSERT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              TRANSCRIBE_OK);
    EXPECT_EQ(l.session().raw_text, "[0.00][S1]Hello.[1.20][1.30][S2]Hi.[2.00]");
    // The value "0" has to mean off; a variable that is merely present must not switch profiling
    // on.
    if (std::string(perf) == "0") {
      EXPECT_EQ(log.count_containing("[profile]"), 0u);
      continue;
    }
    EXPECT_TRUE(log.contains("[profile] === MOSS run: mel=", TRANSCRIBE_LOG_DEBUG));
    EXPECT_TRUE(log.contains("[profile] step compute total=", TRANSCRIBE_LOG_DEBUG));
    EXPECT_TRUE(log.contains("[profile] step overhead: input_set total=", TRANSCRIBE_LOG_DEBUG));
    // Both graphs are timed node by node: each table names the products it computed.
    const std::vector<speech_test::LogLine> lines = log.lines();
    for (const char* graph : {"[profile] ENCODE per-op wall", "[profile] DECODE per-op wall"}) {
      const std::vector<std::string> rows = op_table(lines, graph);
      bool products = false;
      // The spaces around the name keep longer operation names that begin with MUL_MAT from
      // counting.
      for (const std::string& row : rows) products = products || row.find(" MUL_MAT ") != std::string::npos;
      EXPECT_TRUE(products) << graph;
    }
  }
}

TEST(MossRun, CapsAndWindows) {
  // 64 gives 256 and 65 gives 258, so growth starts just above that point; the 0.5-second run
  // above, with far fewer embeddings, also gets 256. In the third call the context decides: 4096 -
  // 4000 leaves 96.
  EXPECT_EQ(mo::generation_cap(64, 100, 4096), 256);
  EXPECT_EQ(mo::generation_cap(65, 100, 4096), 258);
  EXPECT_EQ(mo::generation_cap(65, 4000, 4096), 96);
  // A need of 1025 is rounded up to 2048. A need of 10 gets the whole limit of 500, so the window
  // has a minimum size but never passes the limit.
  EXPECT_EQ(mo::step_window(1025, 8192), 2048);
  EXPECT_EQ(mo::step_window(10, 500), 500);
  mo::MossHParams hp;
  hp.max_position_embeddings = 4096;
  // Zero asks for no particular size and gives the model's maximum; a larger request is cut to it
  // and a smaller one is kept.
  EXPECT_EQ(mo::context_limit(0, hp), 4096);
  EXPECT_EQ(mo::context_limit(5000, hp), 4096);
  EXPECT_EQ(mo::context_limit(300, hp), 300);
  hp.hop_length = 160;
  hp.audio_merge_size = 4;
  // 16000 / 160 = 100 mel frames, 50 encoder frames, and 50 / 4 = 12.5 rounded up to 13.
  EXPECT_EQ(mo::audio_token_count(16000, hp), 13);
  EXPECT_EQ(mo::audio_token_count(0, hp), 0);
}

struct Outcome {
  int32_t status;
  std::string raw;
  std::string text;
};

std::vector<Outcome> batch(transcribe_session* s, const std::vector<std::vector<float>>& audio,
                           const transcribe_run_params* p, int32_t& status) {
  status = speech_test::run_batch(s, audio, p);
  std::vector<Outcome> out;
  // The results are copied out because the caller goes on to run the same session again before
  // comparing.
  for (const auto& r : s->batch_results) out.push_back({r.status, r.raw_text, r.text});
  return out;
}

TEST(MossBatch, BatchedTextsEqualOneByOneTexts) {
  for (const bool random : {false, true}) {
    SCOPED_TRACE(random ? "random decoder" : "designed chain");
    TinyMoss m;
    m.random_decoder = random;
    Loaded l(m);
    const transcribe_run_params p = diarized();
    // The lengths need one, three and two chunks, so the batch mixes prompts of different sizes.
    // The empty utterance must fail alone: the batch as a whole still returns OK and its
    // neighbours keep their results.
    const std::vector<std::vector<float>> audio = {
        test_audio(0.6, 1), test_audio(2.3, 2), {}, test_audio(1.1, 3)};
    int32_t status = -1;
    const std::vector<Outcome> got = batch(l.raw_session(), audio, &p, status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    for (size_t i : {0u, 1u, 3u}) {
      const int32_t st =
          transcribe_run(l.raw_session(), audio[i].data(), static_cast<int32_t>(audio[i].size()), &p);
      // Compared with the single run's status and not with OK, since a random decoder may never
      // produce the end token and then both runs report truncation.
      EXPECT_EQ(got[i].status, st) << i;
      EXPECT_EQ(got[i].raw, l.session().raw_text) << i;
      EXPECT_EQ(got[i].text, l.session().text) << i;
      if (!random) {
        EXPECT_EQ(got[i].text, "Hello. Hi.");
      }
    }
  }
}

}  // namespace
