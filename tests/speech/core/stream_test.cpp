// Streams: the state machine, stabilisation into committed and pending text, and the
// update records.

#include <gtest/gtest.h>

#include <cstring>

#include "speech/core/model.h"
#include "speech/core/stream.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/test_arch.h"

namespace {

using speech_test::GgufFixture;
using speech_test::Hypothesis;
using speech_test::LoadedTestModel;
using speech_test::test_script;

// 1600 samples count as 100 ms of audio in the update records below.
const std::vector<float> kChunk(1600, 0.0f);

// Passed to LoadedTestModel to edit the model file. Translation is offered as well, so that a
// translate request is refused because it cannot stream and not because the model lacks the task.
void streaming_model(GgufFixture& f) {
  f.set_bool("stt.capability.streaming", true).set_bool("stt.capability.translate", true);
}

// A copy of the text view. The strings are owned here, so views taken after earlier feeds can
// still be compared once later feeds have changed the session's text.
struct StreamText {
  std::string text, committed, pending;
  uint64_t stable_len;
};

StreamText text_of(const transcribe_session* s) {
  transcribe_stream_text view;
  transcribe_stream_text_init(&view);
  EXPECT_EQ(transcribe_stream_get_text(s, &view), TRANSCRIBE_OK);
  // The reported lengths must agree with the terminated strings. Checking it here covers every
  // test that reads its text through this helper.
  EXPECT_EQ(view.text_len, std::strlen(view.text));
  EXPECT_EQ(view.committed_len, std::strlen(view.committed));
  return {view.text, view.committed, view.pending, view.stable_len};
}

// Starts from the library's defaults, so struct_size covers both fields; a test that wants a short
// record lowers it afterwards.
transcribe_stream_params stream_params(int32_t mode, int32_t depth) {
  transcribe_stream_params p;
  transcribe_stream_params_init(&p);
  p.stability_mode = mode;
  p.agreement_depth = depth;
  return p;
}

// Builds the script of the test architecture, one hypothesis for each feed in order; fields other
// than the text keep their defaults.
std::vector<Hypothesis> texts(std::initializer_list<const char*> list) {
  std::vector<Hypothesis> out;
  for (const char* t : list) {
    Hypothesis h;
    h.text = t;
    out.push_back(h);
  }
  return out;
}

TEST(StreamBeginTest, ChecksInOrder) {
  LoadedTestModel m(&streaming_model);
  // Extension records start with their own size and a type tag. They are static because the
  // lambdas below capture nothing and can still name objects of static storage.
  static const struct {
    uint64_t size;
    uint32_t type;
    uint32_t reserved;
  } run_ext{16, speech_test::kTestRunExt, 0}, stream_ext{16, speech_test::kTestStreamExt, 0},
      short_ext{8, speech_test::kTestStreamExt, 0};
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must stay without captures.
    void (*edit)(transcribe_run_params&, transcribe_stream_params&);
    transcribe_status expected;
  };
  const Case cases[] = {
      {"defaults", [](transcribe_run_params&, transcribe_stream_params&) {}, TRANSCRIBE_OK},
      {"run params 67", [](transcribe_run_params& r, transcribe_stream_params&) { r.struct_size = 67; },
       TRANSCRIBE_ERR_STRUCT_SIZE},
      {"stream params 15", [](transcribe_run_params&, transcribe_stream_params& s) { s.struct_size = 15; },
       TRANSCRIBE_ERR_STRUCT_SIZE},
      {"mode 3", [](transcribe_run_params&, transcribe_stream_params& s) { s.stability_mode = 3; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"depth 33", [](transcribe_run_params&, transcribe_stream_params& s) { s.agreement_depth = 33; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"size 16 ignores mode and depth",
       [](transcribe_run_params&, transcribe_stream_params& s) {
         // Both values would be refused in a full record, as the two cases before show. A size of
         // 16 ends before them, so they are not read.
         s.struct_size = 16;
         s.stability_mode = 3;
         s.agreement_depth = 33;
       },
       TRANSCRIBE_OK},
      {"translate never streams", [](transcribe_run_params& r, transcribe_stream_params&) { r.task = 1; },
       TRANSCRIBE_ERR_UNSUPPORTED_TASK},
      {"range before task", [](transcribe_run_params& r, transcribe_stream_params&) { r.pnc = 5; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"stream extension", [](transcribe_run_params&, transcribe_stream_params& s) { s.ext = &stream_ext; },
       TRANSCRIBE_OK},
      {"run extension as stream extension",
       [](transcribe_run_params&, transcribe_stream_params& s) { s.ext = &run_ext; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"short stream extension",
       [](transcribe_run_params&, transcribe_stream_params& s) { s.ext = &short_ext; },
       TRANSCRIBE_ERR_STRUCT_SIZE},
      {"run extension is not checked nor passed",
       [](transcribe_run_params& r, transcribe_stream_params&) { r.ext = &short_ext; }, TRANSCRIBE_OK},
  };
  for (const Case& c : cases) {
    // A case that succeeded leaves its stream active, and an active stream would refuse the next
    // begin whatever its parameters.
    transcribe_stream_reset(m.session());
    // Counts only this case's calls into the architecture: one for an accepted begin, none for a
    // refused one.
    test_script().begins = 0;
    transcribe_run_params r;
    transcribe_run_params_init(&r);
    transcribe_stream_params s;
    transcribe_stream_params_init(&s);
    c.edit(r, s);
    EXPECT_EQ(transcribe_stream_begin(m.session(), &r, &s), c.expected) << c.name;
    EXPECT_EQ(test_script().begins, c.expected == TRANSCRIBE_OK ? 1 : 0) << c.name;
    if (c.expected == TRANSCRIBE_OK) {
      // The last case hands in a run extension that is too short and still succeeds, because a
      // stream drops the run extension and passes null on.
      EXPECT_EQ(test_script().last_run_params.ext, nullptr) << c.name;
    }
  }
  EXPECT_EQ(transcribe_stream_begin(nullptr, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(StreamBeginTest, LanguageCopiesBelongToTheSession) {
  LoadedTestModel m(&streaming_model);
  std::string language = "en";
  transcribe_run_params r;
  transcribe_run_params_init(&r);
  r.language = language.c_str();
  ASSERT_EQ(transcribe_stream_begin(m.session(), &r, nullptr), TRANSCRIBE_OK);
  // Both sides are const char*, so this compares addresses: the architecture must see the
  // session's copy, as the caller's string may be gone by the next feed.
  EXPECT_EQ(test_script().last_run_params.language, m.session()->stream_language.c_str());
  // A language that was not given stays null and does not become an empty string.
  EXPECT_EQ(test_script().last_run_params.target_language, nullptr);
  EXPECT_EQ(test_script().last_language, "en");
}

TEST(StreamBeginTest, StreamingMustBeOffered) {
  {
    LoadedTestModel m;  // no streaming capability
    EXPECT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  }
  LoadedTestModel m(&streaming_model);
  // The capability alone is not enough: begin, feed and finalize must all be implemented, so
  // leaving out any one of the three refuses the stream at begin.
  for (int slot = 0; slot < 3; ++slot) {
    transcribe_arch_ops ops = speech_test::test_arch_ops();
    if (slot == 0) ops.stream_begin = nullptr;
    if (slot == 1) ops.stream_feed = nullptr;
    if (slot == 2) ops.stream_finalize = nullptr;
    // ops lives only for this iteration, so the model's own table has to be put back before the
    // pointer dangles.
    const transcribe_arch_ops* original = m.model()->ops;
    m.model()->ops = &ops;
    EXPECT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED) << slot;
    m.model()->ops = original;
  }
}

TEST(StreamStateTest, ActiveStreamRefusesBeginAndRun) {
  LoadedTestModel m(&streaming_model);
  test_script().hypotheses = texts({"hello"});
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr), TRANSCRIBE_OK);
  // Only the begin with no stream active may succeed; a second one must not restart the stream
  // silently.
  EXPECT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(m.session(), kChunk.data(), 1600, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The refused calls must not have touched the text of the running stream.
  EXPECT_EQ(text_of(m.session()).text, "hello");
}

TEST(StreamStateTest, FeedAndFinalizeNeedAnActiveStream) {
  LoadedTestModel m(&streaming_model);
  // The single successful feed takes "a", and finalizing moves the text on to "ab".
  test_script().hypotheses = texts({"a", "ab"});
  EXPECT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_stream_finalize(m.session(), nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);
  // Bad audio arguments are refused without ending the stream: the proper feed that follows still
  // succeeds.
  EXPECT_EQ(transcribe_stream_feed(m.session(), nullptr, 1600, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_finalize(m.session(), nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(m.session()->stream_state, transcribe::kStreamFinalized);
  EXPECT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(text_of(m.session()).text, "ab");  // readable after finalization
  EXPECT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);  // a new stream
  // The new begin clears the text of the finalized stream before any audio arrives.
  EXPECT_EQ(text_of(m.session()).text, "");
}

TEST(StreamStateTest, ArchitectureFailuresMoveToFailed) {
  LoadedTestModel m(&streaming_model);
  speech_test::LogCapture log;
  test_script().hypotheses = texts({"kept"});
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr), TRANSCRIBE_OK);
  // A status returned by the architecture fails the stream, while the text of the earlier feed
  // stays readable.
  test_script().feed_status = TRANSCRIBE_ERR_BACKEND;
  EXPECT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr), TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(m.session()->stream_state, transcribe::kStreamFailed);
  EXPECT_EQ(m.session()->stream_status, TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(text_of(m.session()).text, "kept");

  // An exception leaves the state unchanged.
  test_script().feed_status = TRANSCRIBE_OK;
  // Begin works straight from the failed state, with no reset in between.
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);
  test_script().feed_throw = speech_test::Throw::Runtime;
  EXPECT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr), TRANSCRIBE_ERR_BACKEND);
  // This differs from a returned error: after an exception the stream still counts as active, so
  // the reset below is needed before begin can be called again.
  EXPECT_EQ(m.session()->stream_state, transcribe::kStreamActive);
  EXPECT_TRUE(log.contains("transcribe_stream_feed: caught backend exception: scripted failure"));

  // A failing begin leaves the stream failed; begin may be called again.
  transcribe_stream_reset(m.session());
  // The failure happens inside the architecture's begin, after the parameter checks, and so it
  // changes the state as well as the result.
  test_script().begin_status = TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
  EXPECT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_ERR_UNSUPPORTED_VARIANT);
  EXPECT_EQ(m.session()->stream_state, transcribe::kStreamFailed);
  test_script().begin_status = TRANSCRIBE_OK;
  EXPECT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);
}

TEST(StreamStateTest, FinalizeMarksTheUpdateFinalEvenOnFailure) {
  LoadedTestModel m(&streaming_model);
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);
  test_script().finalize_status = TRANSCRIBE_ERR_BACKEND;
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  // The update is filled in although the call fails, so a caller that waits for is_final sees the
  // end of the stream in either case.
  EXPECT_EQ(transcribe_stream_finalize(m.session(), &u), TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(u.is_final, 1);
  EXPECT_EQ(m.session()->stream_state, transcribe::kStreamFailed);
}

TEST(StreamStateTest, ResetClearsUnlessTheArchitectureThrows) {
  LoadedTestModel m(&streaming_model);
  speech_test::LogCapture log;
  test_script().hypotheses = texts({"words"});
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr), TRANSCRIBE_OK);
  // If the architecture throws during its teardown, the session is left as it was: the stream
  // stays active. The call returns nothing, so the warning is the only sign.
  test_script().reset_throw = speech_test::Throw::Runtime;
  transcribe_stream_reset(m.session());
  EXPECT_TRUE(
      log.contains("transcribe_stream_reset: caught backend exception during teardown: scripted failure",
                   TRANSCRIBE_LOG_WARN));
  EXPECT_EQ(m.session()->stream_state, transcribe::kStreamActive);
  // The scripted exception stays set until it is cleared; without this the second reset would fail
  // in the same way.
  test_script().reset_throw = speech_test::Throw::None;
  transcribe_stream_reset(m.session());
  EXPECT_EQ(m.session()->stream_state, transcribe::kStreamIdle);
  EXPECT_EQ(text_of(m.session()).text, "");
  // A null session is accepted and ignored.
  transcribe_stream_reset(nullptr);
}

TEST(StreamUpdateTest, RecordRulesAndRevisions) {
  LoadedTestModel m(&streaming_model);
  Hypothesis same;
  same.text = "one";
  Hypothesis bumped = same;
  // Lets the architecture report a change by itself although the text stays "one", which is the
  // third case below.
  bumped.mark_changed = true;
  test_script().hypotheses = {same, same, bumped};
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);

  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  u.struct_size = 39;
  // The size is checked before the audio is taken. The next feed still reports 100 ms and revision
  // 1, so the refused one left no trace.
  EXPECT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, &u), TRANSCRIBE_ERR_STRUCT_SIZE);

  // A pattern other than zero shows which bytes the call writes.
  std::memset(&u, 0xEE, sizeof u);
  u.struct_size = 40;
  ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.is_final, 0);
  EXPECT_EQ(u.revision, 1);
  // 1600 samples are 100 ms, of which the scripted architecture reports 50 as processed; the lag
  // is the difference, 100 - 50 = 50.
  EXPECT_EQ(u.audio_ms, 100);
  EXPECT_EQ(u.processed_ms, 50);
  EXPECT_EQ(u.lag_ms, 50);
  EXPECT_EQ(u.committed_changed, 0xEE);  // beyond the caller's 40 bytes
  EXPECT_EQ(u.pending_changed, 0xEE);

  // Nothing visible changed: same revision, changed 0.
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, &u), TRANSCRIBE_OK);
  // The second hypothesis has the same text, so the revision stays at 1 and a caller can skip the
  // redraw.
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(u.revision, 1);
  // The architecture marked a change itself: the revision moves once.
  ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.changed, 1);
  // Moves from 1 to 2, not to 3: the architecture's own mark and the library's comparison must not
  // both count.
  EXPECT_EQ(u.revision, 2);
}

TEST(StreamUpdateTest, NullUpdateStillRaisesTheRevision) {
  LoadedTestModel m(&streaming_model);
  test_script().hypotheses = texts({"a", "ab"});
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, nullptr), TRANSCRIBE_OK);
  // Two feeds, two different texts. The bookkeeping must not depend on the caller asking for an
  // update record.
  EXPECT_EQ(m.session()->revision, 2);
}

// Feeds every hypothesis and records the text view after each feed.
std::vector<StreamText> replay(transcribe_session* s, const transcribe_stream_params& params) {
  std::vector<StreamText> views;
  // Null run parameters select the defaults, so only the stream parameters vary between the tests
  // that use this helper.
  EXPECT_EQ(transcribe_stream_begin(s, nullptr, &params), TRANSCRIBE_OK);
  for (size_t i = 0; i < test_script().hypotheses.size(); ++i) {
    EXPECT_EQ(transcribe_stream_feed(s, kChunk.data(), 1600, nullptr), TRANSCRIBE_OK);
    views.push_back(text_of(s));
  }
  return views;
}

// Text is committed once the last three hypotheses agree on it. After two feeds there are too few
// to compare; after the third, "he", "hel" and "hello" share "he", which leaves "llo" pending.
TEST(AgreementTest, DepthThreeOverHeHelHello) {
  LoadedTestModel m(&streaming_model);
  test_script().hypotheses = texts({"he", "hel", "hello"});
  const auto views = replay(m.session(), stream_params(0, 3));
  EXPECT_EQ(views[0].stable_len, 0u);
  EXPECT_EQ(views[0].committed, "");
  EXPECT_EQ(views[0].pending, "he");
  EXPECT_EQ(views[1].stable_len, 0u);
  EXPECT_EQ(views[2].committed, "he");
  EXPECT_EQ(views[2].stable_len, 2u);
  EXPECT_EQ(views[2].pending, "llo");
}

TEST(AgreementTest, DefaultDepthIsThreeWhenTheRecordIsShort) {
  LoadedTestModel m(&streaming_model);
  test_script().hypotheses = texts({"he", "hel", "hello"});
  // The record asks for mode 2 and depth 1, but a size of 16 hides both fields. If depth 1 were
  // read, the second view would already have "hel" committed.
  transcribe_stream_params p = stream_params(2, 1);
  p.struct_size = 16;
  const auto views = replay(m.session(), p);
  EXPECT_EQ(views[1].committed, "");
  EXPECT_EQ(views[2].committed, "he");
}

TEST(AgreementTest, StopsBeforeADifferingMultiByteCharacter) {
  LoadedTestModel m(&streaming_model);
  // The last characters are C3 A9 and C3 A8, which share their first byte. A plain byte comparison
  // would agree on four bytes and cut the character in half; the prefix has to go back to the
  // three bytes of "caf".
  test_script().hypotheses = texts({"caf\xC3\xA9", "caf\xC3\xA8"});
  const auto views = replay(m.session(), stream_params(0, 2));
  EXPECT_EQ(views[1].stable_len, 3u);
  EXPECT_EQ(views[1].committed, "caf");
  EXPECT_EQ(views[1].pending, "\xC3\xA8");
}

TEST(AgreementTest, DepthOneCommitsEverything) {
  LoadedTestModel m(&streaming_model);
  test_script().hypotheses = texts({"ab", "abc"});
  // With depth one a hypothesis only has to agree with itself, so nothing is ever pending.
  const auto views = replay(m.session(), stream_params(0, 1));
  EXPECT_EQ(views[0].committed, "ab");
  EXPECT_EQ(views[1].committed, "abc");
  EXPECT_EQ(views[1].pending, "");
}

TEST(AgreementTest, CommittedTextOnlyGrowsAndPendingFollowsRevisions) {
  LoadedTestModel m(&streaming_model);
  // Agreement on "the c", then the hypothesis is revised under the committed text.
  test_script().hypotheses = texts({"the cat", "the cap", "the dog"});
  const auto views = replay(m.session(), stream_params(0, 2));
  // "the cat" and "the cap" share six bytes, "the ca", and that is what is committed.
  EXPECT_EQ(views[1].committed, "the ca");
  // "the cap" and "the dog" share only "the ", four bytes, which is less than the six already
  // committed. Callers may have shown or stored the committed text, so it is kept.
  EXPECT_EQ(views[2].committed, "the ca");  // never shrinks
  // The full text follows the newest hypothesis even where it contradicts the committed part, so
  // text need not begin with committed.
  EXPECT_EQ(views[2].text, "the dog");
  EXPECT_EQ(views[2].stable_len, 6u);
}

TEST(StabilityModeTest, ModeOneKeepsEverythingPendingUntilFinalize) {
  LoadedTestModel m(&streaming_model);
  test_script().hypotheses = texts({"one", "one two"});
  // Depth 1 would commit everything in mode 0; that nothing is committed here shows that the mode
  // wins over the depth.
  const transcribe_stream_params params = stream_params(1, 1);
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, &params), TRANSCRIBE_OK);
  for (int i = 0; i < 2; ++i) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_feed(m.session(), kChunk.data(), 1600, &u), TRANSCRIBE_OK);
    // With all text held back, no audio is reported as processed.
    EXPECT_EQ(u.processed_ms, 0);
    const StreamText t = text_of(m.session());
    EXPECT_EQ(t.stable_len, 0u);
    EXPECT_EQ(t.committed, "");
    EXPECT_EQ(t.pending, t.text);
  }
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_finalize(m.session(), &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.is_final, 1);
  // The whole text passes from pending to committed in this one step: 7 bytes for "one two".
  EXPECT_EQ(u.committed_changed, 1);
  const StreamText t = text_of(m.session());
  EXPECT_EQ(t.committed, "one two");
  EXPECT_EQ(t.pending, "");
  EXPECT_EQ(t.stable_len, 7u);
}

TEST(FinalizeTest, ADivergedFinalTextLeavesTheCommittedTextAlone) {
  LoadedTestModel m(&streaming_model);
  test_script().hypotheses = texts({"abc", "abc"});
  // The final text shares nothing with the committed "abc", so there is no remainder that could be
  // appended to it.
  test_script().final_text = "xyz";
  replay(m.session(), stream_params(0, 2));
  // A fatal check, because the rest of the test means nothing unless "abc" was committed before
  // the final text arrives.
  ASSERT_EQ(text_of(m.session()).committed, "abc");
  ASSERT_EQ(transcribe_stream_finalize(m.session(), nullptr), TRANSCRIBE_OK);
  const StreamText t = text_of(m.session());
  EXPECT_EQ(t.committed, "abc");
  EXPECT_EQ(t.stable_len, 3u);
  // Nothing is left pending after finalizing, even though "xyz" did not make it into the committed
  // text.
  EXPECT_EQ(t.pending, "");
}

TEST(FinalizeTest, TheRestOfTheTextIsAppended) {
  LoadedTestModel m(&streaming_model);
  test_script().hypotheses = texts({"ab", "ab"});
  // The final text begins with the committed "ab", so only the remainder " cd" is added.
  test_script().final_text = "ab cd";
  replay(m.session(), stream_params(0, 2));
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_finalize(m.session(), &u), TRANSCRIBE_OK);
  EXPECT_EQ(text_of(m.session()).committed, "ab cd");
  EXPECT_EQ(u.committed_changed, 1);
  // Pending was empty before, as both hypotheses agreed on "ab", and it is empty after; only the
  // committed text changed.
  EXPECT_EQ(u.pending_changed, 0);
  EXPECT_EQ(u.changed, 1);
}

// The stable-count rule runs for architectures that report stable counts themselves:
// a session whose model answers to such a name, driven directly.
class StableCountTest : public ::testing::Test {
 protected:
  // The rule is chosen by the architecture's name, so a copy of the test operations is given a
  // name from the stability table. No model file is loaded; the session only needs a model pointer
  // and a valid result.
  StableCountTest() {
    ops_ = speech_test::test_arch_ops();
    ops_.name = "parakeet";
    model_.ops = &ops_;
    session_.model = &model_;
    session_.valid = true;
  }
  // Puts a hypothesis straight into the session, as an architecture would after a feed. The
  // committed text is left alone, so calling it repeatedly acts like one continuing stream.
  void set(const std::string& text, std::vector<std::string> pieces, int32_t stable_tokens) {
    session_.text = text;
    session_.tokens.clear();
    for (std::string& p : pieces) {
      transcribe::TokenResult t;
      t.text = std::move(p);
      session_.tokens.push_back(t);
    }
    session_.stable_tokens = stable_tokens;
  }
  // The order matters: the model points at ops_ and the session at model_, and members are
  // destroyed in reverse, so the session goes first.
  transcribe_arch_ops ops_;
  transcribe_model model_;
  transcribe_session session_;
};

TEST_F(StableCountTest, StableTokensCommitTheirText) {
  set("hello world", {" hello", " world"}, 1);
  // One stable token, " hello", covers the first five bytes of the text once its leading space is
  // skipped.
  transcribe::stream_stabilize_text(&session_, false);
  EXPECT_EQ(session_.committed, "hello");  // the leading space the text lacks is ignored
  EXPECT_EQ(session_.pending, " world");
  set("hello world again", {" hello", " world", " again"}, 5);
  // Five stable tokens are claimed but only three exist; the count is limited to the tokens there
  // are and the whole text is committed.
  transcribe::stream_stabilize_text(&session_, false);
  EXPECT_EQ(session_.committed, "hello world again");
  EXPECT_EQ(session_.pending, "");
}

TEST_F(StableCountTest, MismatchStopsAtACharacterBoundary) {
  set("na\xC3\xAFve", {"na\xC3\xA9"}, 1);
  // The text has C3 AF where the token has C3 A9. Three bytes match, but the third is only the
  // start of a character, so the length goes back to 2.
  transcribe::stream_stabilize_text(&session_, false);
  EXPECT_EQ(session_.stable_len, 2u);
  EXPECT_EQ(session_.committed, "na");
}

TEST_F(StableCountTest, WordAndSegmentCountsCoverEverything) {
  set("all done", {}, 0);
  // Without stable tokens the word count decides. It commits all or nothing: 1 of 2 words stable
  // leaves the text pending, and 2 of 2 commits its 8 bytes.
  session_.words.resize(2);
  session_.stable_words = 1;
  transcribe::stream_stabilize_text(&session_, false);
  EXPECT_EQ(session_.committed, "");
  session_.stable_words = 2;
  transcribe::stream_stabilize_text(&session_, false);
  EXPECT_EQ(session_.committed, "all done");
  EXPECT_EQ(session_.stable_len, 8u);
}

TEST_F(StableCountTest, StableTokensWithoutTokensCommitNothing) {
  set("text", {}, 3);
  // A stable count with no tokens behind it has no text to match, so everything stays pending.
  transcribe::stream_stabilize_text(&session_, false);
  EXPECT_EQ(session_.committed, "");
  EXPECT_EQ(session_.pending, "text");
}

TEST(StabilityTableTest, Entries) {
  // Fatal, because the entries below are read by index. A new family has to be added here as well
  // as to the table.
  ASSERT_EQ(transcribe::FAMILY_STABILITY_TABLE_SIZE, 2u);
  EXPECT_STREQ(transcribe::FAMILY_STABILITY_TABLE[0].architecture, "parakeet");
  EXPECT_EQ(transcribe::FAMILY_STABILITY_TABLE[0].style, 2);
  EXPECT_STREQ(transcribe::FAMILY_STABILITY_TABLE[1].architecture, "moonshine_streaming");
  EXPECT_EQ(transcribe::FAMILY_STABILITY_TABLE[1].style, 1);
}

TEST(StreamTextTest, ViewRules) {
  transcribe_stream_text view;
  transcribe_stream_text_init(&view);
  // The checks run in this order: a missing view first, then its size, and the session last. A
  // null session is no error and gives an empty view.
  EXPECT_EQ(transcribe_stream_get_text(nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // One byte short of the 64 that the smallest accepted view needs.
  view.struct_size = 63;
  EXPECT_EQ(transcribe_stream_get_text(nullptr, &view), TRANSCRIBE_ERR_STRUCT_SIZE);
  view.struct_size = 64;
  ASSERT_EQ(transcribe_stream_get_text(nullptr, &view), TRANSCRIBE_OK);
  EXPECT_STREQ(view.text, "");
  EXPECT_EQ(view.stable_len, 0u);
}

}  // namespace
