// Canary runs end to end on tiny files: designed decoders follow their token chains to
// the end of text through both prompt formats; the request picks the prompt; budgets,
// contexts, aborts and the length limit end runs with their statuses; the step-graph
// decoding of GPU-class backends chooses what the per-token graphs choose.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary/model.h"
#include "speech/models/canary/prompt.h"
#include "speech/models/canary/session.h"
#include "tests/speech/kit/fake_devices.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/canary/canary_fixture.h"

namespace {

using namespace canary_test;
using speech_test::GgufFixture;
using transcribe::canary::CanaryModel;
using transcribe::canary::CanarySession;

// Adds to the kit's fixture a call through the public transcribe_run, so the tests go the way a
// caller of the library goes. The inherited constructors take the tiny model, then optionally the
// context size and an edit of the file's keys. Without params a null pointer is passed on, which
// also exercises runs without a request.
class CanarySessionRun : public speech_test::FixtureRun<CanaryModel, CanarySession> {
 public:
  using FixtureRun::FixtureRun;
  transcribe_status run(const std::vector<float>& audio, const transcribe_run_params* params = nullptr) {
    return transcribe_run(raw_session(), audio.data(), static_cast<int32_t>(audio.size()), params);
  }
};

// The init call has to come first: a test then overwrites just the fields it is about, and the
// rest hold the library's defaults.
transcribe_run_params params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

// Built once and handed out by reference, so the tests that call this share one signal. Its 1.2 s
// come to 16 encoder frames, the number that the input_too_long message below quotes.
const std::vector<float>& audio() {
  static const std::vector<float> a = test_audio(1.2);
  return a;
}

TEST(CanaryRun, FollowsTheDesignedChainToTheEndOfText) {
  CanarySessionRun r(TinyCanary{});
  ASSERT_EQ(r.run(audio()), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "the cat sat");
  // The raw text keeps the space that the first word piece starts with; the text and the segment
  // are trimmed.
  EXPECT_EQ(r.raw(), " the cat sat");
  ASSERT_EQ(r.session().segments.size(), 1u);
  EXPECT_EQ(r.session().segments[0].text, "the cat sat");
  EXPECT_TRUE(r.session().tokens.empty());
  EXPECT_GT(r.session().encode_us, 0);
}

// One prompt variant: the request's punctuation toggle and the file's format on one side, the
// token the built prompt has to end with on the other.
struct FormatCase {
  const char* name;
  std::string format;
  bool single_sp;
  int32_t last_prompt_token;
  int32_t pnc;
};

TEST(CanaryRun, BothPromptFormatsDecodeFromTheirLastPromptToken) {
  const std::vector<FormatCase> cases = {
      {"canary_pnc", "canary", false, kPnc, TRANSCRIBE_TOGGLE_DEFAULT},
      {"canary_no_pnc", "canary", false, kNoPnc, TRANSCRIBE_TOGGLE_OFF},
      {"canary2", "canary2", false, kNoDiarize, TRANSCRIBE_TOGGLE_DEFAULT},
      {"canary2_single_sp", "canary2", true, kNoDiarize, TRANSCRIBE_TOGGLE_ON},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    TinyCanary m;
    m.prompt_format = c.format;
    m.single_sp = c.single_sp;
    // The first link starts at the token the prompt must end with, so "cat" comes out when
    // decoding really starts there. In the canary format that token follows the punctuation
    // toggle, kPnc or kNoPnc. In canary2 the punctuation token sits further forward, and the
    // prompt ends with kNoDiarize whatever the toggle.
    m.chain = {{c.last_prompt_token, kCat}, {kCat, kEos}};
    CanarySessionRun r(m);
    transcribe_run_params p = params();
    p.pnc = c.pnc;
    ASSERT_EQ(r.run(audio(), &p), TRANSCRIBE_OK);
    EXPECT_EQ(r.text(), "cat");
  }
}

TEST(CanaryPrompt, RequestChoosesTheTokens) {
  TinyCanary m;
  CanarySessionRun r(m);
  const CanaryModel& model = r.model();
  using transcribe::canary::build_canary2_prompt;
  using transcribe::canary::build_canary_prompt;
  const auto& hp = model.hparams;
  // The order is start, source language, task, target language, punctuation. The task token
  // depends on more than the task string: en to de with "asr" still gets kTranslate because the
  // languages differ, and de to de with "translate" gets it because of the task.
  EXPECT_EQ(build_canary_prompt(hp, kEn, kEn, "asr", true),
            (std::vector<int32_t>{kSot, kEn, kTranscribe, kEn, kPnc}));
  EXPECT_EQ(build_canary_prompt(hp, kEn, kDe, "asr", false),
            (std::vector<int32_t>{kSot, kEn, kTranslate, kDe, kNoPnc}));
  EXPECT_EQ(build_canary_prompt(hp, kDe, kDe, "translate", true),
            (std::vector<int32_t>{kSot, kDe, kTranslate, kDe, kPnc}));
  EXPECT_EQ(build_canary2_prompt(model, hp, kEn, kDe, true),
            (std::vector<int32_t>{kStartOfContext, kSot, kEmotion, kEn, kDe, kPnc, kNoItn, kNoTimestamp,
                                  kNoDiarize}));
  // An id of -1 stands for a token the vocabulary lacks. Without a translate token the prompt
  // falls back to kTranscribe but keeps the target language, de.
  auto no_translate = hp;
  no_translate.translate_id = -1;
  EXPECT_EQ(build_canary_prompt(no_translate, kEn, kDe, "translate", true),
            (std::vector<int32_t>{kSot, kEn, kTranscribe, kDe, kPnc}));
  // There is no such fallback for the transcribe token: the builder returns an empty prompt, which
  // the run turns into the "failed to build prompt" error tested further down.
  auto no_transcribe = hp;
  no_transcribe.transcribe_id = -1;
  EXPECT_TRUE(build_canary_prompt(no_transcribe, kEn, kEn, "asr", true).empty());
  // The expected values are those of repeated halving that rounds up, not of one division. Factor
  // 8 takes three halvings, 17 to 9 to 5 to 3. Factor 3 takes two and gives 5, where 17 / 3
  // rounded up would give 6. Factor 1 leaves the count alone, and zero frames stay zero.
  EXPECT_EQ(transcribe::canary::encoder_frames_for(17, 8), 3);
  EXPECT_EQ(transcribe::canary::encoder_frames_for(17, 3), 5);
  EXPECT_EQ(transcribe::canary::encoder_frames_for(17, 1), 17);
  EXPECT_EQ(transcribe::canary::encoder_frames_for(0, 8), 0);
}

// One refused run: an edit of the model file, an edit of the request and a context size, then the
// status and log message they must lead to. An empty function means no edit, and an empty message
// means that the log is not checked.
struct FailureCase {
  const char* name;
  std::function<void(GgufFixture&)> keys;
  std::function<void(transcribe_run_params&)> request;
  int32_t n_ctx;
  transcribe_status status;
  const char* message;
};

TEST(CanaryRun, RefusesWhatItCannotServe) {
  const std::vector<FailureCase> cases = {
      {"unknown_source_language",
       {},
       [](transcribe_run_params& p) { p.language = "fr"; },
       0,
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
       ""},
      {"language_listed_without_its_token",
       [](GgufFixture& g) {
         // The list now names fr, but the vocabulary has no token for it. The request therefore
         // gets past the language list and fails at the token lookup, whose message counts the 2
         // languages that do have one.
         g.set_str_array("general.languages", {"en", "de", "fr"});
       },
       [](transcribe_run_params& p) { p.language = "fr"; }, 0, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
       "canary run: source language 'fr' has no token id (model supports 2 langs)"},
      {"pair_not_advertised", [](GgufFixture& g) { g.set_str_array("stt.translation.pairs", {"en>de"}); },
       [](transcribe_run_params& p) {
         // Both languages are known here; it is the direction that is refused, since the file
         // advertises en>de and the request asks for de>en.
         p.task = TRANSCRIBE_TASK_TRANSLATE;
         p.language = "de";
         p.target_language = "en";
       },
       0, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, ""},
      {"no_transcribe_token",
       [](GgufFixture& g) { g.remove_key("stt.canary.special.transcribe_id"); },
       {},
       0,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "canary run: failed to build prompt for format='canary'"},
      {"context_below_the_prompt",
       {},
       {},
       4,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "canary run: decoder context (4) is smaller than the 5-token prompt"},
      {"input_too_long",
       [](GgufFixture& g) { g.set_u32("stt.canary.encoder.pos_emb_max_len", 4); },
       {},
       0,
       TRANSCRIBE_ERR_INPUT_TOO_LONG,
       "canary run: input too long \xE2\x80\x94 16 encoder frames exceed the 4"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    CanarySessionRun r(TinyCanary{}, c.n_ctx, c.keys);
    transcribe_run_params p = params();
    // Calling an empty std::function throws, hence the test before the call.
    if (c.request) c.request(p);
    // Capturing starts after the model is loaded, so the message has to come from the run itself
    // and not from loading.
    speech_test::LogCapture log;
    EXPECT_EQ(r.run(audio(), &p), c.status);
    if (c.message[0] != '\0') {
      EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
    }
    // A refused run must leave no text behind, and the session must not pass for one that holds a
    // result.
    EXPECT_EQ(r.text(), "");
    EXPECT_FALSE(r.session().valid);
  }
}

TEST(CanaryRun, CanaryTwoWithoutItsTokensFailsEveryRun) {
  TinyCanary m;
  m.prompt_format = "canary2";
  // The file still loads without the token. The gap shows when a run builds its canary2 prompt,
  // which needs kNoItn.
  CanarySessionRun r(m, 0, [](GgufFixture& g) { g.remove_key("stt.canary.special.noitn_id"); });
  speech_test::LogCapture log;
  EXPECT_EQ(r.run(audio()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("canary run: failed to build prompt for format='canary2'"));
}

TEST(CanaryRun, EndsWhereTheContextOrBudgetEnds) {
  // The canary prompt takes 5 positions, so a context of 6 leaves room for one token and a
  // max_position of 12 leaves 7. With 600 positions there would be room for 595, and the budget of
  // 512 ends the run first. The chains that go from kThe to kCat and back never reach the end of
  // text, so a limit has to stop them.
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> chain;
    int32_t max_position;
    // 0 sets no context size of its own; the run then has the model's max_position to fill.
    int32_t n_ctx;
    transcribe_status status;
    size_t words;
  };
  const std::vector<Case> cases = {
      {"stop_token_first", {{kPnc, kEos}}, 64, 0, TRANSCRIBE_OK, 0},
      {"room_for_one_token",
       {{kPnc, kThe}, {kThe, kCat}, {kCat, kThe}},
       64,
       6,
       TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       1},
      {"room_for_one_stop_token", {{kPnc, kEos}}, 64, 6, TRANSCRIBE_OK, 0},
      {"context_full", {{kPnc, kThe}, {kThe, kCat}, {kCat, kThe}}, 12, 0, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, 7},
      {"budget_of_512",
       {{kPnc, kThe}, {kThe, kCat}, {kCat, kThe}},
       600,
       0,
       TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyCanary m;
    m.chain = c.chain;
    m.max_position = c.max_position;
    CanarySessionRun r(m, c.n_ctx);
    speech_test::LogCapture log;
    EXPECT_EQ(r.run(audio()), c.status);
    // Each decoded piece is one word that begins with a space, and the text has lost the first of
    // these spaces. The count is therefore the spaces plus one: "the cat the" has 2 spaces and 3
    // words. Empty text counts as 0.
    size_t words = 0;
    for (char ch : r.text()) words += ch == ' ' ? 1 : 0;
    if (!r.text().empty()) ++words;
    EXPECT_EQ(words, c.words);
    // A run that stops at once yields no segment at all, not an empty one. In
    // room_for_one_stop_token the end of text takes the last free place, and that is a finished
    // run, not a truncated one.
    EXPECT_EQ(r.session().segments.size(), c.words > 0 ? 1u : 0u);
    EXPECT_EQ(r.session().truncated, c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    if (c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      EXPECT_TRUE(log.contains("canary run: output truncated at " + std::to_string(c.words) + " tokens",
                               TRANSCRIBE_LOG_WARN));
    }
  }
}

TEST(CanaryRun, ControlTokensStayOutOfTheTextUnlessKept) {
  TinyCanary m;
  // The chain passes through a control token between two words. The raw text shows it in either
  // case; the cleaned text drops it unless the request asks to keep it.
  m.chain = {{kPnc, kThe}, {kThe, kNoItn}, {kNoItn, kCat}, {kCat, kEos}};
  CanarySessionRun r(m);
  ASSERT_EQ(r.run(audio()), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "the cat");
  EXPECT_EQ(r.raw(), " the<|noitn|> cat");
  transcribe_run_params p = params();
  p.keep_special_tokens = 1;
  ASSERT_EQ(r.run(audio(), &p), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), "the<|noitn|> cat");
}

TEST(CanaryRun, AbortDuringDecodingKeepsWhatWasDecoded) {
  TinyCanary m;
  CanarySessionRun r(m);
  struct Counter {
    int calls = 0;
  } counter;
  // The callback is a plain function pointer, so the lambda captures nothing and counts through
  // the user data. It asks to stop from its third call on, which leaves two of the chain's three
  // words decoded. The counter has to outlive the run that polls it.
  r.session().abort_callback = [](void* user) { return ++static_cast<Counter*>(user)->calls >= 3; };
  r.session().abort_user_data = &counter;
  EXPECT_EQ(r.run(audio()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(r.session().aborted);
  EXPECT_EQ(r.text(), "the cat");
}

TEST(CanaryRun, SecondRunOfTheSameLengthReusesTheCache) {
  CanarySessionRun r(TinyCanary{});
  ASSERT_EQ(r.run(audio()), TRANSCRIBE_OK);
  const void* buffer = r.session().kv_cache.buffer;
  // A mark on the cache's own tensor survives only if the next run keeps the cache: a cache
  // made again, even at the same address, has fresh tensors.
  ggml_set_name(r.session().kv_cache.self_k, "kept by the test");
  ASSERT_EQ(r.run(audio()), TRANSCRIBE_OK);
  EXPECT_EQ(r.session().kv_cache.buffer, buffer);
  EXPECT_STREQ(ggml_get_name(r.session().kv_cache.self_k), "kept by the test");
  EXPECT_EQ(r.text(), "the cat sat");
  // Audio of another length needs a cache of another size: 2.0 s give 200 / 8 + 1 = 26 encoder
  // frames, against 16 for the earlier runs.
  ASSERT_EQ(r.run(test_audio(2.0)), TRANSCRIBE_OK);
  EXPECT_EQ(r.session().kv_cache.T_enc, (200 / 8) + 1);
}

// On GPU-class backends one step graph is re-run; elsewhere a one-token graph is built per
// position. The fake GPU computes on the CPU, so both paths run here and must agree on a
// decoder whose choices follow the audio.
TEST(CanaryRun, StepGraphDecodingMatchesPerTokenDecoding) {
  TinyCanary m;
  m.random_decoder = true;
  // With the 5-token prompt this leaves at most 19 tokens a run, which keeps a random decoder that
  // may not find the end of text short.
  m.max_position = 24;
  std::vector<std::string> cpu;
  {
    // This scope ends the CPU session before the fake devices are put in place.
    CanarySessionRun r(m);
    for (uint32_t seed : {1u, 2u, 3u}) {
      // The three runs last 1.1, 1.4 and 1.7 s. Their status is not checked, because a random
      // decoder may end by itself or at its limit; the comparison is on the raw text.
      r.run(test_audio(0.8 + 0.3 * seed, seed));
      cpu.push_back(r.raw());
    }
  }
  // The devices must be in place before the model is loaded, since loading selects the backend.
  // Being declared first, they also outlive the session that uses them.
  speech_test::ScopedFakeDevices fake({{"FakeGPU", "fake gpu", 1, "Vulkan"}, {"CPU", "cpu", 0, "CPU"}});
  CanarySessionRun r(m);
  // Without this check a fall back to the CPU would compare the per-token path with itself and
  // pass.
  ASSERT_EQ(r.model().selection.primary_kind, TRANSCRIBE_BACKEND_KIND_VULKAN);
  for (uint32_t seed : {1u, 2u, 3u}) {
    r.run(test_audio(0.8 + 0.3 * seed, seed));
    EXPECT_EQ(r.raw(), cpu[seed - 1]);
    // Two empty texts would agree as well, so each run must have decoded something.
    EXPECT_FALSE(r.raw().empty());
  }
}

// The automatic thread count's steps: a decoder whose step reads enough weights a node is
// measured at the size rule's count and around it as the run's first steps compute, said once in
// the debug log, and the text is the one-thread run's whichever count the run kept.
TEST(CanaryRun, AutomaticStepsMeasuredAroundTheSizeRuleGiveTheOneThreadText) {
  TinyCanary m;
  m.random_decoder = true;
  m.seed = 3;     // a random decoder that decodes its whole budget, not the end of text at once
  m.dec_d = 384;  // some 140 KiB of weights a step node: measured whether threads spin or sleep
  m.dec_ff = 1536;
  m.max_position = 48;
  speech_test::TempDir dir;
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(speech_test::fixture_writer(m)(path));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  // Both arrays are indexed by the requested thread count: 1 is the explicit count, 0 the
  // automatic one.
  std::string texts[2];
  std::vector<speech_test::LogLine> logs[2];
  for (const int32_t threads : {1, 0}) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
    speech_test::LogCapture log;
    // The random decoder runs to the end of the room it has.
    EXPECT_EQ(transcribe_run(session, audio().data(), static_cast<int32_t>(audio().size()), nullptr),
              TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // Text and log lines are copied out here, before the session that produced them is freed. The
    // model is shared by both sessions and is freed after them.
    texts[threads] = transcribe_raw_text(session);
    logs[threads] = log.lines();
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  EXPECT_FALSE(texts[1].empty());
  EXPECT_EQ(texts[0], texts[1]);
  std::vector<std::string> said[2];
  for (int i : {0, 1})
    for (const speech_test::LogLine& line : logs[i])
      if (line.level == TRANSCRIBE_LOG_DEBUG && line.text.find("decoding steps: ") != std::string::npos)
        said[i].push_back(line.text);
  EXPECT_TRUE(said[1].empty());  // an explicit count is never measured
  ASSERT_EQ(said[0].size(), 1u);
  // Which wording appears depends on the machine. Where the automatic count can be at most 1 there
  // is nothing to compare, and the line must say that candidate 1 was not measured; elsewhere it
  // must report a measurement.
  if (said[0][0].find("(automatic: at most 1,") != std::string::npos) {
    EXPECT_NE(said[0][0].find("; candidate 1 not measured)"), std::string::npos) << said[0][0];
  } else {
    EXPECT_NE(said[0][0].find(" measured: "), std::string::npos) << said[0][0];
  }
}

}  // namespace
