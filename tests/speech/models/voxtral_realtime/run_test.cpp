// Offline transcription of one clip: a designed decoder followed along its token chain to
// the end of the stream or of the audio, plain step-by-step decoding against speculative
// verification with few and many guesses, the tensor dump's teacher-forced pass, and the
// run's refusals.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/run.h"
#include "speech/models/voxtral_realtime/session.h"
#include "tests/speech/kit/dump_files.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/voxtral_realtime/loaded.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"
#include "tests/speech/models/voxtral_realtime/reference.h"

namespace {

using realtime_test::TinyRealtime;
namespace vr = transcribe::voxtral_realtime;

using Loaded = realtime_test::LoadedRealtime;

// Counts runs of characters other than spaces, so leading, trailing and doubled spaces add
// nothing: " the cat sat" gives 3.
int words(const std::string& text) {
  int n = 0;
  bool in_word = false;
  for (char c : text) {
    if (c != ' ' && !in_word) ++n;
    // Updated on every character, so a word is counted once, at its first letter after a space or
    // at the start.
    in_word = c != ' ';
  }
  return n;
}

TEST(VoxtralRealtimeRun, FollowsTheChainToTheEndOfStream) {
  Loaded l{TinyRealtime{}};
  ASSERT_EQ(l.run(realtime_test::test_audio(1.0)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "the cat sat");
  // The raw text keeps the leading space of the first word piece, which the segment and full text
  // drop.
  EXPECT_EQ(std::string(transcribe_raw_text(l.raw_session())), " the cat sat");
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.raw_session()), TRANSCRIBE_TIMESTAMPS_NONE);
  ASSERT_EQ(transcribe_n_segments(l.raw_session()), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(l.raw_session(), 0, &seg), TRANSCRIBE_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  // The single segment spans the whole clip: one second of audio gives 1000 ms, whatever the
  // position at which the text ended.
  EXPECT_EQ(seg.t1_ms, 1000);
  EXPECT_STREQ(seg.text, "the cat sat");
  // Without timestamps there are no word or token rows, although the text has three words.
  EXPECT_EQ(transcribe_n_words(l.raw_session()), 0);
  EXPECT_EQ(transcribe_n_tokens(l.raw_session()), 0);
}

TEST(VoxtralRealtimeRun, OneTokenPerAudioTokenWithAndWithoutGuesses) {
  TinyRealtime tiny;
  // The chain is a cycle without an end-of-stream token, so decoding can stop only where the audio
  // tokens run out, and the word count shows whether a position was skipped or decoded twice.
  tiny.chain = {{realtime_test::kPad, realtime_test::kThe},
                {realtime_test::kThe, realtime_test::kCat},
                {realtime_test::kCat, realtime_test::kSat},
                {realtime_test::kSat, realtime_test::kThe}};
  Loaded l(tiny);
  const std::vector<float> audio = realtime_test::test_audio(1.0);
  // 50 audio tokens of audio, 32 before, 2 + 11 after: 95; the prompt holds 35.
  const int expected_tokens = 95 - realtime_test::prompt_length(tiny) + 1;
  // 0 decodes step by step, -1 asks for the default of one guess, and 20 is cut to the limit of
  // eight guesses.
  const int32_t step = 0, one = -1, many = 20;
  // The null entry runs without the option. Its cast is needed because a braced list mixing
  // pointers with a bare nullptr has no single element type to deduce.
  for (const int32_t* option : {&step, &one, &many, static_cast<const int32_t*>(nullptr)}) {
    // 99 is only a label for the null case in the failure message.
    SCOPED_TRACE(option != nullptr ? *option : 99);
    ASSERT_EQ(l.run(audio, option), TRANSCRIBE_OK);
    EXPECT_EQ(words(l.text()), expected_tokens);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(l.text().rfind("the cat sat the", 0), 0u);
  }
}

TEST(VoxtralRealtimeRun, SpeculationGivesTheStepByStepText) {
  TinyRealtime tiny;
  // The random decoder has no chain to follow, so no expected text is written down: the
  // step-by-step run is the reference for the speculative ones.
  tiny.random_decoder = true;
  tiny.matrix_type = GGML_TYPE_F32;
  Loaded l(tiny);
  const std::vector<float> audio = realtime_test::test_audio(0.8, 5);
  const int32_t step = 0;
  ASSERT_EQ(l.run(audio, &step), TRANSCRIBE_OK);
  // Copied into a string, because the runs below replace the session's transcript.
  const std::string plain = transcribe_raw_text(l.raw_session());
  // An empty reference would let the comparisons pass without any token having been decoded.
  ASSERT_FALSE(plain.empty());
  for (int32_t option : {-1, 1, 2, 20}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(l.run(audio, &option), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_raw_text(l.raw_session())), plain);
  }
}

TEST(VoxtralRealtimeRun, GuessLengthFromTheTrailingInteger) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  struct Case {
    int32_t option;
    int32_t guesses;
  };
  // 0 switches guessing off, every negative value here means one guess, 1 to 8 are taken as given,
  // and larger values are cut to 8.
  for (const Case& c :
       {Case{0, 0}, Case{-1, 1}, Case{-7, 1}, Case{1, 1}, Case{2, 2}, Case{8, 8}, Case{20, 8}}) {
    rp.arch_option = c.option;
    EXPECT_EQ(vr::guess_length(&rp), c.guesses) << c.option;
  }
  // A record that declares only 64 bytes counts as having no trailing option. The option is set to
  // 0, which would give 0 guesses if it were read, so the result of 1 shows that the default was
  // used.
  rp.struct_size = 64;
  rp.arch_option = 0;
  EXPECT_EQ(vr::guess_length(&rp), 1);
  EXPECT_EQ(vr::guess_length(nullptr), 1);
}

TEST(VoxtralRealtimeRun, ASingleSampleDecodes) {
  Loaded l{TinyRealtime{}};
  // The 45 padding tokens around the audio already exceed the 35-token prompt, so even one sample
  // leaves positions to decode.
  ASSERT_EQ(l.run(std::vector<float>{0.25f}), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "the cat sat");
}

TEST(VoxtralRealtimeRun, AnEndOfStreamFirstGivesAnEmptyText) {
  TinyRealtime tiny;
  // The first token chosen after the prompt ends the stream. The marker stays in the raw text and
  // is removed from the clean text, which is therefore empty while the run succeeds.
  tiny.chain = {{realtime_test::kPad, realtime_test::kEos}};
  Loaded l(tiny);
  ASSERT_EQ(l.run(realtime_test::test_audio(0.5)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "");
  EXPECT_EQ(std::string(transcribe_raw_text(l.raw_session())), "</s>");
}

TEST(VoxtralRealtimeRun, GrowsTheDecoderCacheForLongClips) {
  Loaded l{TinyRealtime{}};
  // 2955 audio tokens of audio plus 45 of padding: 3000 positions.
  const std::vector<float> audio = realtime_test::test_audio(2955 * 0.02);
  // The cache starts at 2048 positions before any run. The clip needs 3000, so the run has to
  // replace it, and 4096 is the size it ends with.
  EXPECT_EQ(l.session().kv.n_ctx, 2048);
  ASSERT_EQ(l.run(audio), TRANSCRIBE_OK);
  EXPECT_EQ(l.session().kv.n_ctx, 4096);
  EXPECT_EQ(l.text(), "the cat sat");
}

using speech_test::Dumped;
using speech_test::read_dump;

// Product of the dimensions, with an empty shape counting as 0 instead of the empty product 1;
// {95, 32} gives 3040.
int64_t elements(const std::vector<int64_t>& shape) {
  int64_t n = shape.empty() ? 0 : 1;
  for (int64_t d : shape) n *= d;
  return n;
}

TEST(VoxtralRealtimeRun, TensorDumpWritesTheTapsOfTheTeacherForcedPass) {
  speech_test::TempDir dumps;
  // Set before the switch is first read below; setting it after that would have no effect in this
  // process.
  setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
  // The switch is read once per process; ctest runs every test in its own.
  if (!transcribe::debug_dump_init())
    GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  TinyRealtime tiny;
  // With two layers the middle tap would fall on the first or last one.
  tiny.dec_layers = 3;  // the first, middle and last decoder layers are three different taps
  // A chain without an end gives the ninth token that the gen8 tap looks at; the default chain
  // would have stopped after three words.
  tiny.chain = {{realtime_test::kPad, realtime_test::kThe},
                {realtime_test::kThe, realtime_test::kCat},
                {realtime_test::kCat, realtime_test::kSat},
                {realtime_test::kSat, realtime_test::kThe}};
  Loaded l(tiny);
  // Guessing is off, so the run under the dump decodes one token at a time.
  const int32_t step = 0;
  ASSERT_EQ(l.run(realtime_test::test_audio(1.0), &step), TRANSCRIBE_OK);
  unsetenv("TRANSCRIBE_DUMP_DIR");
  // The dump's extra pass leaves the transcript as it is without dumping.
  EXPECT_EQ(words(l.text()), 95 - realtime_test::prompt_length(tiny) + 1);
  EXPECT_EQ(l.text().rfind("the cat sat the", 0), 0u);

  const vr::Model& m = l.model();
  const int64_t H = m.hparams.hidden_size, V = m.hparams.vocab_size, n_audio = 95;
  const int64_t T_enc = n_audio * tiny.downsample;  // the projector stacks `downsample` encoder frames
  struct Expected {
    std::string name;
    std::vector<int64_t> shape;
  };
  // Shapes put the row count first: proj.out is 95 rows of H values. The mel input is the other
  // way about, with one row per mel band. The two logits taps hold a single position each, hence
  // one dimension.
  const std::vector<Expected> expected = {
      {"enc.mel.in", {tiny.mels, n_audio * tiny.per_tok}},
      {"enc.embedder.out", {T_enc, tiny.d}},
      {"enc.block.0.out", {T_enc, tiny.d}},
      {"enc.block.1.out", {T_enc, tiny.d}},
      {"enc.out", {T_enc, tiny.d}},
      {"proj.out", {n_audio, H}},
      {"dec.token_emb", {n_audio, H}},
      {"dec.audio_injected", {n_audio, H}},
      {"dec.block.0.out", {n_audio, H}},
      {"dec.block.1.out", {n_audio, H}},
      {"dec.block.2.out", {n_audio, H}},
      {"dec.out_before_head", {n_audio, H}},
      {"dec.logits_raw", {V}},
      {"dec.logits_raw.gen8", {V}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const Dumped d = read_dump(dumps, e.name);
    EXPECT_EQ(d.shape, e.shape);
    // Checks the amount of data against the shape stored with it, so a truncated file is caught as
    // well as a wrong shape.
    EXPECT_EQ(static_cast<int64_t>(d.values.size()), elements(d.shape));
  }

  // The taps survive the graph's memory reuse: the audio rows are those the run decoded
  // from, and the injected input is the token rows plus the audio rows.
  const Dumped proj = read_dump(dumps, "proj.out");
  // Exact equality, since both sides should be the same stored rows; the sum below is recomputed
  // here and so gets a tolerance.
  ASSERT_EQ(proj.values, l.session().audio_embd);
  const Dumped tokens = read_dump(dumps, "dec.token_emb");
  const Dumped injected = read_dump(dumps, "dec.audio_injected");
  // Both sizes are asserted first because the loop indexes all three arrays by the size of proj.
  ASSERT_EQ(injected.values.size(), proj.values.size());
  ASSERT_EQ(tokens.values.size(), proj.values.size());
  for (size_t i = 0; i < proj.values.size(); ++i)
    ASSERT_NEAR(injected.values[i], tokens.values[i] + proj.values[i], 1e-5) << i;

  // The teacher-forced logits are the reference decoder's over the prompt and the chain's
  // first eight tokens: position P - 1 chooses the first token, P + 7 the ninth.
  std::vector<int32_t> ids = vr::streaming_prompt(m, tiny.delay);
  const int P = static_cast<int>(ids.size());
  const int32_t cycle[3] = {realtime_test::kThe, realtime_test::kCat, realtime_test::kSat};
  // Appends the, cat, sat, the, cat, sat, the, cat: 35 prompt tokens and 8 more make 43, so the
  // last position is 42, which is P + 7.
  for (int k = 0; k < 8; ++k) ids.push_back(cycle[k % 3]);
  // The decoder adds one audio row to each token, so only the first ids.size() rows are passed: 43
  // of the 95.
  const realtime_test::Rows audio(proj.values.begin(),
                                  proj.values.begin() + static_cast<std::ptrdiff_t>(ids.size()) * H);
  const realtime_test::Rows want = realtime_test::reference_decoder_logits(m, ids, audio, tiny.delay);
  // Cuts one position's V logits out of the flat array of all positions.
  const auto row = [&](int position) {
    return realtime_test::Rows(want.begin() + static_cast<std::ptrdiff_t>(position) * V,
                               want.begin() + static_cast<std::ptrdiff_t>(position + 1) * V);
  };
  const Dumped first = read_dump(dumps, "dec.logits_raw");
  const Dumped ninth = read_dump(dumps, "dec.logits_raw.gen8");
  EXPECT_LT(realtime_test::relative_error(first.values, row(P - 1)), 2e-2);
  EXPECT_LT(realtime_test::relative_error(ninth.values, row(P + 7)), 2e-2);
  // The numeric tolerance alone could hide a swapped winner, so the chosen token is checked as
  // well.
  EXPECT_EQ(vr::first_max(first.values.data(), V), realtime_test::kThe);
  // Token k of the output is cycle[k % 3]; the ninth has k = 8, and 8 % 3 = 2 is kSat.
  EXPECT_EQ(vr::first_max(ninth.values.data(), V), cycle[8 % 3]);
}

// One refusal. The model change is applied before loading and the session change after it; an
// empty session function means no change, and a null message means that no log line is checked.
struct RefusalCase {
  const char* name;
  std::function<void(TinyRealtime&)> model;
  std::function<void(vr::Session&)> session;
  double seconds;
  transcribe_status status;
  const char* message;
};

// Abort callback that asks to stop at its first call; the user pointer is not needed.
bool always(void*) {
  return true;
}

TEST(VoxtralRealtimeRun, Refusals) {
  // In the first case one second makes 95 audio tokens and the check counts one position more,
  // hence 96. In the second, halving the hops per token leaves 23 tokens, fewer than the 35 of the
  // prompt, so there would be no position left to decode.
  const std::vector<RefusalCase> cases = {
      {"too_long_for_the_position_cap",
       [](TinyRealtime& m) { m.max_positions = 80; },
       {},
       1.0,
       TRANSCRIBE_ERR_INPUT_TOO_LONG,
       "voxtral_realtime run: clip needs 96 positions > model max 80"},
      // Two mel hops per audio token where the encoder needs four: one sample makes 23 tokens.
      {"too_short_for_the_prompt",
       [](TinyRealtime& m) { m.per_tok = 2; },
       {},
       1.0 / 16000,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "voxtral_realtime run: prompt 35 >= n_audio 23 (clip too short)"},
      {"aborted_before_the_run", [](TinyRealtime&) {}, [](vr::Session& s) { s.abort_callback = always; }, 1.0,
       TRANSCRIBE_ERR_ABORTED, nullptr},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TinyRealtime tiny;
    // Has to come before the session is built, since the model is loaded from this description.
    c.model(tiny);
    Loaded l(tiny);
    // Calling an empty std::function throws, so the cases without a session change are skipped.
    if (c.session) c.session(l.session());
    speech_test::LogCapture log;
    const std::vector<float> audio = realtime_test::test_audio(c.seconds);
    EXPECT_EQ(l.run(audio), c.status);
    // A refused run leaves an empty text and not a partial one.
    EXPECT_EQ(l.text(), "");
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
    }
  }
}

// A clip with more audio tokens than the decoder's positions is refused before its encoder,
// the run's largest graph, is allocated: the caller cuts such a clip and tries its halves.
TEST(VoxtralRealtimeRun, AClipBeyondThePositionCapIsRefusedBeforeItsEncoderIsAllocated) {
  TinyRealtime tiny;
  // The same clip and cap as in the refusal table, 96 positions against 80; here the question is
  // when the refusal happens.
  tiny.max_positions = 80;
  Loaded l(tiny);
  speech_test::LogCapture log;
  const std::vector<float> audio = realtime_test::test_audio(1.0);
  // The family's run itself: the library's entry releases the scheduler after every run.
  EXPECT_EQ(vr::run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(
      log.contains("voxtral_realtime run: clip needs 96 positions > model max 80", TRANSCRIBE_LOG_ERROR));
  ggml_backend_sched* sched = l.session().sched;
  ASSERT_NE(sched, nullptr);
  // The scheduler exists, but its first backend has no compute memory, so no graph was allocated
  // on it before the refusal.
  EXPECT_EQ(ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, 0)), 0u);
}

TEST(VoxtralRealtimeRun, RefusesRunExtensions) {
  Loaded l{TinyRealtime{}};
  transcribe_voxtral_realtime_stream_ext ext{};
  // Size and type are filled in as a stream expects them, so the refusal is about using a stream
  // extension on an offline run and not about a malformed record.
  ext.struct_size = sizeof ext;
  ext.ext_type = TRANSCRIBE_EXT_VOXTRAL_REALTIME_STREAM;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.ext = &ext;
  const std::vector<float> audio = realtime_test::test_audio(0.5);
  EXPECT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), &rp),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
