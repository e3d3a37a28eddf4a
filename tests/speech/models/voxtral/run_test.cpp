// Voxtral runs end to end on tiny files: designed decoders follow their token chains to the
// end through the transcription and translation prompts; audio is cut into whole chunks;
// long prompts prefill in chunks; contexts, budgets, aborts and bad inputs end runs with
// their statuses and messages.
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral/model.h"
#include "speech/models/voxtral/prompt.h"
#include "speech/models/voxtral/run.h"
#include "speech/models/voxtral/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/kit/whole_text_checks.h"
#include "tests/speech/models/voxtral/voxtral_fixture.h"

namespace {

using namespace voxtral_test;
using speech_test::GgufFixture;
using transcribe::voxtral::VoxtralModel;
using transcribe::voxtral::VoxtralSession;

// Couples a tiny model with a session and sends runs through the public transcribe_run, so tests
// cover the same route a caller takes. Constructor arguments are the fixture, an optional context
// size and an optional edit of the file's keys.
class Session : public speech_test::FixtureRun<VoxtralModel, VoxtralSession> {
 public:
  using FixtureRun::FixtureRun;
  transcribe_status run(double seconds, const char* language = nullptr,
                        int32_t task = TRANSCRIBE_TASK_TRANSCRIBE, const char* target = nullptr) {
    // The audio lives in this frame, which is enough because the run finishes before it returns.
    const std::vector<float> audio = test_audio(seconds);
    return run_samples(audio, language, task, target);
  }
  transcribe_status run_samples(const std::vector<float>& audio, const char* language = nullptr,
                                int32_t task = TRANSCRIBE_TASK_TRANSCRIBE, const char* target = nullptr) {
    transcribe_run_params rp;
    // Defaults go in first; the three fields below then override them, and a null language or
    // target is passed on as null.
    transcribe_run_params_init(&rp);
    rp.language = language;
    rp.task = task;
    rp.target_language = target;
    return transcribe_run(raw_session(), audio.data(), static_cast<int32_t>(audio.size()), &rp);
  }
};

using speech_test::ScopedEnv;

TEST(VoxtralRun, FollowsTheTranscriptionChainToTheEnd) {
  Session r(TinyVoxtral{});
  ASSERT_EQ(r.run(0.25), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "the cat sat");
  // The raw text keeps the leading space of the first word piece, which the final text drops.
  EXPECT_STREQ(transcribe_raw_text(r.raw_session()), " the cat sat");
  const VoxtralSession& s = r.session();
  speech_test::expect_whole_text_session(s, "the cat sat", 250);
}

// The translation prompt ends in a different token than the transcription prompt, so the fixture's
// chain starts elsewhere and yields other words.
TEST(VoxtralRun, TranslatesThroughTheInstructionPrompt) {
  Session r(TinyVoxtral{});
  ASSERT_EQ(r.run(0.1, nullptr, TRANSCRIBE_TASK_TRANSLATE, "fr"), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "le chat");
}

TEST(VoxtralRun, PadsAudioToWholeChunks) {
  Session r(TinyVoxtral{});
  const int H = r.model().hparams.hidden_size;
  // A chunk is 1600 samples and 5 tokens. One sample is padded to a full chunk, 1600 fit exactly,
  // 1601 spill into a second chunk for 10 tokens, and 4800 make three.
  const std::pair<size_t, size_t> cases[] = {{1, 5}, {1600, 5}, {1601, 10}, {4800, 15}};
  for (const auto& [samples, tokens] : cases) {
    SCOPED_TRACE(samples);
    std::vector<float> audio = test_audio(0.5);
    audio.resize(samples);
    ASSERT_EQ(r.run_samples(audio), TRANSCRIBE_OK);
    // audio_embd holds hidden_size floats per audio token. The session is reused across cases, so
    // a size left over from an earlier run would show here.
    EXPECT_EQ(r.session().audio_embd.size(), tokens * H);
    EXPECT_EQ(r.text(), "the cat sat");
  }
}

// Calls the prompt builders directly. prefix counts the ids before the audio and suffix those
// after it, so prefix + audio tokens + suffix is the prompt length.
TEST(VoxtralPrompt, LayoutsOfTheThreePrompts) {
  Session r(TinyVoxtral{});
  const VoxtralModel& m = r.model();
  std::vector<int32_t> ids;
  transcribe::voxtral::PromptLayout layout;
  ASSERT_EQ(transcribe::voxtral::build_transcribe_prompt(m, nullptr, 4, ids, layout), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{kBos, kInst, kBeginAudio, kAudio, kAudio, kAudio, kAudio, kInstEnd,
                                       kTranscribe}));
  EXPECT_EQ(layout.prefix, 3);
  EXPECT_EQ(layout.suffix, 2);
  // ids and layout are reused, so the builder must replace the earlier contents. The suffix is
  // [inst_end, 7 language pieces, transcribe], which makes 9.
  ASSERT_EQ(transcribe::voxtral::build_transcribe_prompt(m, "fr", 2, ids, layout), TRANSCRIBE_OK);
  ASSERT_EQ(ids.size(), 3u + 2 + 1 + 7 + 1);  // "lang:fr" is seven byte pieces
  EXPECT_EQ(ids[5], kInstEnd);
  // In the tiny vocabulary a single-byte piece has the id kWords plus the byte's value.
  EXPECT_EQ(ids[6], kWords + 'l');
  EXPECT_EQ(ids.back(), kTranscribe);
  EXPECT_EQ(layout.suffix, 9);
  // The instruction stands before the closing inst_end token, and no transcribe token follows: 25
  // characters plus that one token give a suffix of 26.
  ASSERT_EQ(transcribe::voxtral::build_translate_prompt(m, "Translate this to French.", 2, ids, layout),
            TRANSCRIBE_OK);
  EXPECT_EQ(ids.size(), 3u + 2 + 25 + 1);
  EXPECT_EQ(ids[5], kWords + 'T');
  EXPECT_EQ(ids.back(), kInstEnd);
  EXPECT_EQ(layout.suffix, 26);
}

// A null or empty code means English, and a code without a known name, such as "ja", is returned
// unchanged.
TEST(VoxtralPrompt, NamesTranslationTargets) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "English"}, {"", "English"},   {"en", "English"}, {"fr", "French"},
      {"de", "German"},     {"es", "Spanish"}, {"it", "Italian"}, {"pt", "Portuguese"},
      {"nl", "Dutch"},      {"hi", "Hindi"},   {"ja", "ja"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(transcribe::voxtral::language_name(code), name);
  EXPECT_EQ(transcribe::voxtral::translate_instruction(nullptr), "Translate this to English.");
}

TEST(VoxtralRun, ChunkedPrefillAndPlainAttentionGiveTheSameText) {
  TinyVoxtral tiny;
  tiny.chain = {{kTranscribe, kThe}, {kThe, kCat}, {kCat, kSat}, {kSat, kEos}};
  for (const char* env : {"TRANSCRIBE_PREFILL_CHUNK", "TRANSCRIBE_NO_FLASH"}) {
    SCOPED_TRACE(env);
    // 0.3 s with a language makes a prompt of 3 + 15 + 9 = 27 tokens. At 4 per prefill chunk that
    // takes seven chunks, and the audio rows at positions 3 to 17 straddle several chunk borders.
    ScopedEnv scoped(env, std::string(env) == "TRANSCRIBE_PREFILL_CHUNK" ? "4" : "1");
    Session r(tiny);
    ASSERT_EQ(r.run(0.3, "fr"), TRANSCRIBE_OK);
    EXPECT_EQ(r.text(), "the cat sat");
  }
}

TEST(VoxtralRun, AnEndAsFirstTokenGivesAnEmptyText) {
  TinyVoxtral tiny;
  tiny.chain = {{kTranscribe, kEos}};
  Session r(tiny);
  ASSERT_EQ(r.run(0.1), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "");
  // An empty result still carries one segment, so callers can rely on finding one after a
  // successful run.
  ASSERT_EQ(r.session().segments.size(), 1u);
  EXPECT_EQ(r.session().segments[0].text, "");
}

TEST(VoxtralRun, ALoopingDecodeIsCutAtItsBudget) {
  TinyVoxtral tiny;
  // No link leads to kEos, so only the budget can end this decode.
  tiny.chain = {{kTranscribe, kThe}, {kThe, kCat}, {kCat, kThe}};
  Session r(tiny);
  // Capturing has to begin before the run whose warning is checked.
  speech_test::LogCapture log;
  ASSERT_EQ(r.run(0.1), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(r.session().truncated);
  EXPECT_TRUE(log.contains("voxtral run: output truncated at 448 tokens", TRANSCRIBE_LOG_WARN));
  EXPECT_EQ(r.text().rfind("the cat the cat", 0), 0u);
  // 448 tokens are 224 pairs of " the cat", 8 characters each, or 1792; the dropped leading space
  // leaves 1791.
  EXPECT_EQ(r.text().size(), 448 / 2 * std::string(" the cat").size() - 1);
}

TEST(VoxtralRun, RefusesPromptsBeyondTheContext) {
  // 0.2 s is two chunks: 10 audio tokens and 5 prompt tokens need 463 positions.
  {
    Session r(TinyVoxtral{}, 462);
    speech_test::LogCapture log;
    EXPECT_EQ(r.run(0.2), TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(
        log.contains("voxtral run: input too long \xE2\x80\x94 10 audio tokens + 5 prompt exceed the "
                     "462-token context (need 463 incl. generation reserve).",
                     TRANSCRIBE_LOG_ERROR));
    EXPECT_EQ(r.text(), "");
  }
  // One position more is exactly enough: 10 + 5 + 448 = 463, so the limit itself is allowed.
  Session r(TinyVoxtral{}, 463);
  EXPECT_EQ(r.run(0.2), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "the cat sat");
}

TEST(VoxtralRun, AbortsWhenAsked) {
  Session r(TinyVoxtral{});
  // The callback asks to stop at its first call, so no text is produced.
  r.session().abort_callback = [](void*) { return true; };
  EXPECT_EQ(r.run(0.1), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(r.session().aborted);
  EXPECT_EQ(r.text(), "");
}

// These files load without complaint; the inconsistency only surfaces when a run needs the value,
// hence a GGUF load status from a run.
TEST(VoxtralRun, ReportsWhatEndedAFailedRun) {
  struct Case {
    const char* name;
    std::function<void(GgufFixture&)> keys;
    const char* language;
    int32_t task;
    transcribe_status status;
    const char* message;
  };
  // 0.1 s of audio gives 21 mel frames. A chunk of 40 frames is more than that, while one of 18
  // passes the frame check but is halved to 9 encoder positions where 10 are needed. Empty merges
  // only matter once text has to be encoded, so those rows pass a language or ask for a
  // translation.
  const std::vector<Case> cases = {
      {"mel_bins_differ", [](GgufFixture& g) { g.set_u32("stt.frontend.num_mels", 12); }, nullptr,
       TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: mel bins 12 != 16"},
      {"too_few_frames", [](GgufFixture& g) { g.set_u32("stt.frontend.nb_max_frames", 40); }, nullptr,
       TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: mel frames 21 < 1*40"},
      {"frame_count_the_encoder_cannot_take",
       [](GgufFixture& g) { g.set_u32("stt.frontend.nb_max_frames", 18); }, nullptr,
       TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_ERR_GGUF_LOAD,
       "voxtral encoder: T_enc=9 != max_source_positions=10 (mel must be padded to 20 frames)"},
      {"language_without_merges", [](GgufFixture& g) { g.set_str_array("tokenizer.ggml.merges", {}); }, "fr",
       TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: failed to encode \"lang:fr\""},
      {"instruction_without_merges", [](GgufFixture& g) { g.set_str_array("tokenizer.ggml.merges", {}); },
       nullptr, TRANSCRIBE_TASK_TRANSLATE, TRANSCRIBE_ERR_GGUF_LOAD,
       "voxtral: failed to encode instruction text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session r(TinyVoxtral{}, 0, c.keys);
    speech_test::LogCapture log;
    EXPECT_EQ(r.run(0.1, c.language, c.task), c.status);
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
    EXPECT_EQ(r.text(), "");
    // A failed run must not leave the session marked as holding a usable result.
    EXPECT_FALSE(r.session().valid);
  }
}

// Calls voxtral::run itself, so its own argument checks are tested and not those of the public
// entry point.
TEST(VoxtralRun, RefusesMissingInput) {
  Session r(TinyVoxtral{});
  const float one = 0.0f;
  EXPECT_EQ(transcribe::voxtral::run(r.raw_session(), nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::voxtral::run(r.raw_session(), &one, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::voxtral::run(nullptr, &one, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // After the refusals the same session still works, and null parameters mean a plain
  // transcription.
  EXPECT_EQ(transcribe::voxtral::run(r.raw_session(), &one, 1, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "the cat sat");
}

TEST(VoxtralRun, LongAudioGrowsTheCacheAndPrefillsInChunks) {
  TinyVoxtral tiny;
  // The fixture's usual 1024 positions could not hold the 4505-token prompt.
  tiny.max_positions = 8192;
  Session r(tiny);
  // 900 chunks: 4500 audio tokens, a prompt of 4505 in three prefill chunks, and a budget
  // that fills the 8192-position context.
  ASSERT_EQ(r.run(90.0), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "the cat sat");
  // The prompt alone exceeds the first cache size of 4096, so the cache has to grow.
  EXPECT_EQ(r.session().kv.n_ctx, 8192);
  // Uses a new session because the first one's cache has already grown.
  Session small(TinyVoxtral{});
  ASSERT_EQ(small.run(0.1), TRANSCRIBE_OK);
  EXPECT_EQ(small.session().kv.n_ctx, 4096);  // a short run keeps the first size
}

}  // namespace
