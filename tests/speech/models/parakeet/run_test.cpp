// transcribe_run on tiny parakeet models whose heads follow a designed token chain: the
// texts, words, segment and times assembled from the emissions, special tokens, the
// granularities, prompts and the failures a run reports.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"

namespace {

using namespace parakeet_test;

// Owns one model and its session for a test and wraps the C calls. Unlike OneThreadSession it
// keeps the load status instead of expecting success, so a test can assert on it.
class Transcriber {
 public:
  // `keys` edits the keys of the file, so a test can set one that has no TinyParakeet field.
  explicit Transcriber(const TinyParakeet& m,
                       const std::function<void(speech_test::GgufFixture&)>& keys = {}) {
    EXPECT_TRUE(write_gguf(m, dir_.file("m.gguf"), keys));
    status_ = transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_);
    // session_ stays null after a failed load, so load_status() has to be checked before audio is
    // run.
    if (status_ != TRANSCRIBE_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
  }
  ~Transcriber() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  transcribe_status load_status() const { return status_; }
  transcribe_session* session() const { return session_; }

  transcribe_status run(const std::vector<float>& audio, int32_t timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT,
                        const char* language = nullptr, uint8_t keep_special = 0) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    p.keep_special_tokens = keep_special;
    return transcribe_run(session_, audio.data(), static_cast<int32_t>(audio.size()), &p);
  }
  std::string text() const { return transcribe_full_text(session_); }
  std::vector<transcribe_token> tokens() const {
    std::vector<transcribe_token> out(transcribe_n_tokens(session_));
    for (size_t i = 0; i < out.size(); ++i) {
      transcribe_token_init(&out[i]);
      EXPECT_EQ(transcribe_get_token(session_, static_cast<int32_t>(i), &out[i]), TRANSCRIBE_OK);
    }
    return out;
  }
  std::vector<transcribe_word> words() const {
    std::vector<transcribe_word> out(transcribe_n_words(session_));
    for (size_t i = 0; i < out.size(); ++i) {
      transcribe_word_init(&out[i]);
      EXPECT_EQ(transcribe_get_word(session_, static_cast<int32_t>(i), &out[i]), TRANSCRIBE_OK);
    }
    return out;
  }
  // Reads segment 0, so it suits runs that gave at least one segment; a chain of tags alone gives
  // none.
  transcribe_segment segment() const {
    transcribe_segment s;
    transcribe_segment_init(&s);
    EXPECT_EQ(transcribe_get_segment(session_, 0, &s), TRANSCRIBE_OK);
    return s;
  }

 private:
  speech_test::TempDir dir_;
  transcribe_status status_ = -1;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

// 1.2 s is 15 frames of 80 ms, enough for the designed chains: durations 3, 1 and 1 take five
// frames.
const std::vector<float> kAudio = test_audio(1.2);

// "re" has no word mark, so it extends "the" to "there", while "cat" opens a new word; the leading
// space is dropped. The CTC head picks the same token on each frame, and merging the repeats
// leaves a single "the".
TEST(ParakeetRunTest, EachHeadTranscribesItsDesignedText) {
  struct Case {
    const char* head;
    std::string text;
  };
  for (const Case& c : {Case{"tdt", "there cat"}, Case{"rnnt", "there cat"}, Case{"ctc", "the"}}) {
    TinyParakeet m;
    m.head = c.head;
    Transcriber t(m);
    ASSERT_EQ(t.load_status(), TRANSCRIBE_OK);
    ASSERT_EQ(t.run(kAudio), TRANSCRIBE_OK) << c.head;
    EXPECT_EQ(t.text(), c.text) << c.head;
    EXPECT_EQ(transcribe_returned_timestamp_kind(t.session()), TRANSCRIBE_TIMESTAMPS_TOKEN);
  }
}

TEST(ParakeetRunTest, TokensWordsAndSegmentCarryTheirTimes) {
  TinyParakeet m;        // every duration 1: one token per 80 ms frame
  m.start_duration = 3;  // the first token lasts three frames
  Transcriber t(m);
  ASSERT_EQ(t.run(kAudio), TRANSCRIBE_OK);
  const auto tokens = t.tokens();
  ASSERT_EQ(tokens.size(), 3u);
  // Each token starts where the one before ends: 3 * 80 = 240, then 240 + 80 = 320 and 320 + 80 =
  // 400.
  const int64_t times[3][2] = {{0, 240}, {240, 320}, {320, 400}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tokens[i].t0_ms, times[i][0]);
    EXPECT_EQ(tokens[i].t1_ms, times[i][1]);
    EXPECT_EQ(tokens[i].extra[0], 0);              // segment
    EXPECT_EQ(tokens[i].extra[1], i < 2 ? 0 : 1);  // word
  }
  // A token's text keeps the space of its word mark; the word and segment texts below don't.
  EXPECT_STREQ(tokens[0].text, " the");
  const auto words = t.words();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_STREQ(words[0].text, "there");
  EXPECT_EQ(words[0].t0_ms, 0);
  EXPECT_EQ(words[0].t1_ms, 320);
  EXPECT_EQ(words[0].extra[1], 0);    // first token
  EXPECT_EQ(words[0].word_index, 2);  // token count
  EXPECT_STREQ(words[1].text, "cat");
  EXPECT_EQ(words[1].extra[1], 2);
  const transcribe_segment seg = t.segment();
  EXPECT_STREQ(seg.text, "there cat");
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 400);
  // The count sits in the high 32 bits and the first index in the low 32; with both first indices
  // 0, the counts alone remain.
  EXPECT_EQ(seg.aux0, int64_t{2} << 32);  // first word 0, two words
  EXPECT_EQ(seg.aux1, int64_t{3} << 32);  // first token 0, three tokens
}

// Coarser kinds drop the finer lists but keep the text and one segment. It ends at 3 tokens * 80
// ms = 240, or at 0 when no times were asked for. One session serves all four runs, so leftovers
// of a finer run would show in the next counts.
TEST(ParakeetRunTest, GranularityKeepsWhatWasAskedFor) {
  struct Case {
    int32_t timestamps;
    int tokens, words;
    int64_t seg_end;
  };
  Transcriber t(TinyParakeet{});
  for (const Case& c :
       {Case{TRANSCRIBE_TIMESTAMPS_TOKEN, 3, 2, 240}, Case{TRANSCRIBE_TIMESTAMPS_WORD, 0, 2, 240},
        Case{TRANSCRIBE_TIMESTAMPS_SEGMENT, 0, 0, 240}, Case{TRANSCRIBE_TIMESTAMPS_NONE, 0, 0, 0}}) {
    ASSERT_EQ(t.run(kAudio, c.timestamps), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_returned_timestamp_kind(t.session()), c.timestamps);
    EXPECT_EQ(transcribe_n_tokens(t.session()), c.tokens) << c.timestamps;
    EXPECT_EQ(transcribe_n_words(t.session()), c.words) << c.timestamps;
    ASSERT_EQ(transcribe_n_segments(t.session()), 1);
    EXPECT_EQ(t.segment().t1_ms, c.seg_end);
    EXPECT_EQ(t.text(), "there cat");
    if (c.timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
      // With the tokens dropped, the first-token index reads 0, where the second word would
      // otherwise point at token 2.
      EXPECT_EQ(t.words()[1].extra[1], 0);
      EXPECT_EQ(t.segment().aux1, 0);
    }
  }
}

// Without the flag the tag leaves the text and the token list, so two of three tokens remain, but
// the raw text still has it. "s" has no word mark, hence "thes".
TEST(ParakeetRunTest, LocaleTagsLeaveTheTextUnlessKept) {
  TinyParakeet m;
  m.chain = {kLocale, kThe, kS};
  Transcriber t(m);
  ASSERT_EQ(t.run(kAudio), TRANSCRIBE_OK);
  EXPECT_EQ(t.text(), "thes");
  EXPECT_EQ(std::string(transcribe_raw_text(t.session())), "<en-US> thes");
  EXPECT_EQ(transcribe_n_tokens(t.session()), 2);
  ASSERT_EQ(t.run(kAudio, TRANSCRIBE_TIMESTAMPS_DEFAULT, nullptr, 1), TRANSCRIBE_OK);
  EXPECT_EQ(t.text(), "<en-US> thes");
  EXPECT_EQ(transcribe_n_tokens(t.session()), 3);
}

// The chain emits the tag, then blanks. A run with nothing left to show still returns OK, with no
// segment rather than an empty one.
TEST(ParakeetRunTest, OnlyATagGivesNoResults) {
  TinyParakeet m;
  m.chain = {kLocale};
  Transcriber t(m);
  ASSERT_EQ(t.run(kAudio), TRANSCRIBE_OK);
  EXPECT_EQ(t.text(), "");
  EXPECT_EQ(transcribe_n_tokens(t.session()), 0);
  EXPECT_EQ(transcribe_n_segments(t.session()), 0);
}

// The designed head ignores the encoder, so an accepted language can't change the text; the test
// shows which languages are accepted, not what the prompt does to the encoding.
TEST(ParakeetRunTest, PromptedModelNeedsALanguageOfItsDictionary) {
  TinyParakeet m;
  m.prompts = 2;
  m.prompt_locales = {"en", "de"};
  m.prompt_indices = {0, 1};
  Transcriber t(m);
  ASSERT_EQ(t.load_status(), TRANSCRIBE_OK);
  ASSERT_EQ(t.run(kAudio, TRANSCRIBE_TIMESTAMPS_DEFAULT, "de"), TRANSCRIBE_OK);
  EXPECT_EQ(t.text(), "there cat");
  ASSERT_EQ(t.run(kAudio), TRANSCRIBE_OK);  // no language: the first dictionary entry
  speech_test::LogCapture log;
  EXPECT_EQ(t.run(kAudio, TRANSCRIBE_TIMESTAMPS_DEFAULT, "fr"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

// A geometry the encoder can't build passes loading and is reported by the run, through an error
// status, a log line and an empty text.
TEST(ParakeetRunTest, UnsupportedGeometryFailsTheRunNotTheProcess) {
  struct Case {
    const char* key;
    uint32_t value;
    const char* message;
  };
  for (const Case& c : {Case{"stt.parakeet.encoder.subsampling_factor", 4,
                             "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
                        Case{"stt.frontend.num_mels", 12, "parakeet encoder: n_mels=12 not divisible by"}}) {
    TinyParakeet m;
    // The tensors have to be shaped for 12 mels as well, or the file would disagree with its own
    // key.
    if (std::string(c.key) == "stt.frontend.num_mels") m.mels = 12;
    Transcriber t(m, [&](speech_test::GgufFixture& g) { g.set_u32(c.key, c.value); });
    ASSERT_EQ(t.load_status(), TRANSCRIBE_OK) << c.key;
    speech_test::LogCapture log;
    EXPECT_EQ(t.run(kAudio), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(c.message)) << c.message;
    EXPECT_EQ(t.text(), "");
  }
}

// The null pointer comes with a count of 100, so that the pointer itself and not an empty length
// is what gets refused.
TEST(ParakeetRunTest, RefusesBadInputBeforeComputing) {
  Transcriber t(TinyParakeet{});
  EXPECT_EQ(t.run({}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(t.session(), nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// The callback asks to stop whenever it is called, so the first check ends the run; the returned
// status and the session's flag must agree.
TEST(ParakeetRunTest, AbortCallbackStopsTheRun) {
  Transcriber t(TinyParakeet{});
  transcribe_session* s = t.session();
  s->abort_callback = [](void*) { return true; };
  EXPECT_EQ(t.run(kAudio), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s->aborted);
}

}  // namespace
