// transcribe_run: the order of its checks, the toggle warnings and the clean-up after a run.

#include <gtest/gtest.h>

#include <functional>

#include "speech/core/model.h"
#include "speech/core/run.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/test_arch.h"

namespace {

using speech_test::GgufFixture;
using speech_test::LoadedTestModel;
using speech_test::test_script;

// Drives transcribe_run with a scripted architecture and checks which requests are refused, with
// which status, and what the session holds afterwards. A test loads a model, sets the fields of
// the shared test script, starts a run on the silent samples below and then reads the script's
// counters and the session. The run counter tells a request refused by the core from one that
// reached the architecture, and the release counter shows whether compute resources were cleaned
// up. Because the script is shared, tests that start several runs reset its fields in between.
const std::vector<float> kAudio(16000, 0.0f);

// The fields take 8 + 4 + 4 = 16 bytes, the struct_size of the well-formed records below. The type
// value is what tells a run extension from a stream extension.
struct ExtRecord {
  uint64_t struct_size;
  uint32_t type;
  uint32_t reserved;
};

// The lists are chosen so that each language check can fail on its own: "it" is no target at all,
// while "en" to "de" uses an offered source and an offered target but is not a listed pair. The
// timestamp kind stops at segments, so a request for words must fail.
void model_with_languages(GgufFixture& f) {
  f.set_u32("stt.kit_test.timestamp_kind", TRANSCRIBE_TIMESTAMPS_SEGMENT)
      .set_bool("stt.capability.translate", true)
      .set_str_array("general.languages", {"en", "de"})
      .set_str_array("stt.translation.target_languages", {"de", "fr"})
      .set_str_array("stt.translation.pairs", {"de>fr"});
}

// A translation request into `target`, from `source` when one is named.
std::function<void(transcribe_run_params&)> translation(const char* source, const char* target) {
  // The two pointers are captured by value and the text is not copied. The callers pass string
  // literals, which live as long as the program.
  return [source, target](transcribe_run_params& p) {
    p.task = 1;
    if (source != nullptr) p.language = source;
    p.target_language = target;
  };
}

TEST(RunValidationTest, RequestsAgainstTheModel) {
  LoadedTestModel m(&model_with_languages);
  speech_test::LogCapture log;
  // Static, so the lambdas without captures can take the addresses and the records outlive every
  // run in the loop.
  static ExtRecord good_ext{16, speech_test::kTestRunExt, 0};
  static ExtRecord stream_ext{16, speech_test::kTestStreamExt, 0};
  // Right type, but the stated size of 8 covers the size field alone, so the type lies outside the
  // record it describes.
  static ExtRecord short_ext{8, speech_test::kTestRunExt, 0};
  struct Case {
    const char* name;
    std::function<void(transcribe_run_params&)> edit;
    transcribe_status expected;
  };
  const Case cases[] = {
      {"defaults", [](transcribe_run_params&) {}, TRANSCRIBE_OK},
      {"size 68 accepted", [](transcribe_run_params& p) { p.struct_size = 68; }, TRANSCRIBE_OK},
      {"size 67 refused", [](transcribe_run_params& p) { p.struct_size = 67; }, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"task 2", [](transcribe_run_params& p) { p.task = 2; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"timestamps 5", [](transcribe_run_params& p) { p.timestamps = 5; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"pnc -1", [](transcribe_run_params& p) { p.pnc = -1; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"diarize 3", [](transcribe_run_params& p) { p.diarize = 3; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"word timestamps on a segment model", [](transcribe_run_params& p) { p.timestamps = 3; },
       TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
      {"segment timestamps", [](transcribe_run_params& p) { p.timestamps = 2; }, TRANSCRIBE_OK},
      {"no timestamps", [](transcribe_run_params& p) { p.timestamps = 0; }, TRANSCRIBE_OK},
      {"language offered", [](transcribe_run_params& p) { p.language = "de"; }, TRANSCRIBE_OK},
      {"language not offered", [](transcribe_run_params& p) { p.language = "es"; },
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"language case differs", [](transcribe_run_params& p) { p.language = "EN"; },
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"target not offered", translation(nullptr, "it"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"pair not allowed", translation("en", "de"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"pair check skipped without source", translation(nullptr, "de"), TRANSCRIBE_OK},
      {"allowed pair", translation("de", "fr"), TRANSCRIBE_OK},
      {"extension accepted", [](transcribe_run_params& p) { p.ext = &good_ext; }, TRANSCRIBE_OK},
      {"extension of another kind", [](transcribe_run_params& p) { p.ext = &stream_ext; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"extension too short", [](transcribe_run_params& p) { p.ext = &short_ext; },
       TRANSCRIBE_ERR_STRUCT_SIZE},
      {"short extension before range errors",
       [](transcribe_run_params& p) {
         // Two errors at once, a short extension and a task out of range. The expected status
         // shows that the extension's size is checked before the range of task.
         p.ext = &short_ext;
         p.task = 9;
       },
       TRANSCRIBE_ERR_STRUCT_SIZE},
  };
  for (const Case& c : cases) {
    test_script().runs = 0;
    transcribe_run_params p;
    // Starts from the defaults again, so a case differs from an accepted request only by its own
    // edit.
    transcribe_run_params_init(&p);
    c.edit(p);
    EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, &p), c.expected) << c.name;
    // A refused request must never get as far as the architecture's run, and an accepted one must
    // reach it exactly once.
    EXPECT_EQ(test_script().runs, c.expected == TRANSCRIBE_OK ? 1 : 0) << c.name;
  }
}

TEST(RunValidationTest, ArgumentsAndState) {
  LoadedTestModel m;
  speech_test::LogCapture log;
  EXPECT_EQ(transcribe_run(nullptr, kAudio.data(), 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(m.session(), nullptr, 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Zero samples are refused like a null buffer and are not treated as an empty recording.
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test_script().runs, 0);
}

TEST(RunValidationTest, TranslationNeedsTheCapability) {
  LoadedTestModel m;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  // This model was loaded without the translate capability that model_with_languages sets, so the
  // task itself is refused and not a language.
  p.task = 1;
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
}

TEST(RunValidationTest, ArchitectureValidationAndMissingSlots) {
  LoadedTestModel m;
  // The architecture has its own say before a run, and the core returns its status to the caller
  // unchanged.
  test_script().run_validate_status = TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, nullptr), TRANSCRIBE_ERR_UNSUPPORTED_VARIANT);
  // Back to OK, or the two runs below would stop at this status before they reach the empty slots.
  test_script().run_validate_status = TRANSCRIBE_OK;

  static ExtRecord ext{16, speech_test::kTestRunExt, 0};
  transcribe_arch_ops ops = speech_test::test_arch_ops();
  ops.ext_check = nullptr;
  ops.run = nullptr;
  // Keeps the model's own table so that it can be put back at the end.
  const transcribe_arch_ops* original = m.model()->ops;
  m.model()->ops = &ops;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.ext = &ext;
  // Both slots are empty, but the extension is refused first: without ext_check nothing can vouch
  // for it, so it counts as an invalid argument.
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Without an extension the request passes validation, and only then does the empty run slot
  // show.
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  // ops is a local declared after m and is destroyed before it, so the model must not still point
  // to it when m is torn down.
  m.model()->ops = original;
}

TEST(RunValidationTest, ArchOptionIsReadFromASixtyEightByteRecord) {
  LoadedTestModel m;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  // The caller claims 68 of the 72 bytes, as one built against a shorter record would. arch_option
  // lies inside that part and reserved2 behind it.
  p.struct_size = 68;
  p.arch_option = 5;
  p.reserved2 = 77;
  ASSERT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, &p), TRANSCRIBE_OK);
  EXPECT_EQ(test_script().last_run_params.arch_option, 5);
  // The architecture gets a full record of the core's making: the first 68 bytes come from the
  // caller, the remaining ones are defaults and the size reads 72. The 77 in reserved2 must
  // therefore not come through.
  EXPECT_EQ(test_script().last_run_params.struct_size, 72u);
  EXPECT_EQ(test_script().last_run_params.reserved2, 0);  // beyond the caller's record
}

TEST(ToggleWarningTest, UnsupportedTogglesWarnAndTheRunGoesOn) {
  LoadedTestModel m([](GgufFixture& f) {
    f.set_str("stt.variant", "tiny")
        .set_u32("stt.kit_test.features", (1u << 3) | (1u << TRANSCRIBE_FEATURE_ITN));
  });
  speech_test::LogCapture log;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  // Switching off a feature the model cannot control warns just like switching it on, because the
  // request has no effect either way.
  p.pnc = TRANSCRIBE_TOGGLE_OFF;
  p.itn = TRANSCRIBE_TOGGLE_ON;  // supported: no warning
  p.diarize = TRANSCRIBE_TOGGLE_ON;
  ASSERT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, &p), TRANSCRIBE_OK);
  const auto lines = log.lines();
  // Three toggles are set but one is supported, so exactly two warnings are expected, pnc ahead of
  // diarize.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, TRANSCRIBE_LOG_WARN);
  EXPECT_EQ(
      lines[0].text,
      "transcribe_run: caller requested pnc=OFF but model 'kit_test' (variant 'tiny') does not support pnc "
      "control; output will use the model's default behavior. Use transcribe_model_supports(model, "
      "TRANSCRIBE_FEATURE_PNC) to pre-check.");
  EXPECT_EQ(
      lines[1].text,
      "transcribe_run: caller requested diarize=ON but model 'kit_test' (variant 'tiny') does not support "
      "diarization control; output will use the model's default behavior. Use "
      "transcribe_model_supports(model, "
      "TRANSCRIBE_FEATURE_DIARIZATION) to pre-check.");
}

TEST(ToggleWarningTest, UnknownNamesShowAsUnknown) {
  // Built directly and not loaded from a file, so it has neither an architecture name nor a
  // variant to print.
  transcribe_model model;
  speech_test::LogCapture log;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.itn = TRANSCRIBE_TOGGLE_ON;
  // Called directly because this model has no session to run.
  transcribe::warn_unsupported_toggles(&model, &p);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].text.find("itn=ON but model '(unknown)' (variant '(unknown)')"),
            std::string::npos);
}

TEST(RunLifecycleTest, ComputeResourcesAreReleasedAfterEveryStartedRun) {
  LoadedTestModel m;
  speech_test::LogCapture log;
  struct Case {
    transcribe_status status;
    speech_test::Throw thrown;
    transcribe_status expected;
  };
  const Case cases[] = {
      {TRANSCRIBE_OK, speech_test::Throw::None, TRANSCRIBE_OK},
      {TRANSCRIBE_ERR_BACKEND, speech_test::Throw::None, TRANSCRIBE_ERR_BACKEND},
      {TRANSCRIBE_OK, speech_test::Throw::Runtime, TRANSCRIBE_ERR_BACKEND},
      {TRANSCRIBE_OK, speech_test::Throw::BadAlloc, TRANSCRIBE_ERR_OUT_OF_MEMORY},
      {TRANSCRIBE_OK, speech_test::Throw::Unknown, TRANSCRIBE_ERR_BACKEND},
  };
  for (const Case& c : cases) {
    test_script().releases = 0;
    // Makes the scripted run create compute resources on the session, so there is something to
    // release on each way out: success, an error status and the three kinds of exception.
    test_script().make_compute = true;
    test_script().run_status = c.status;
    test_script().run_throw = c.thrown;
    EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, nullptr), c.expected);
    EXPECT_EQ(m.session()->graph_ctx, nullptr);
    EXPECT_EQ(m.session()->sched, nullptr);
    // Exactly one release per run: 0 would be a leak, and 2 would mean the same resources were
    // released twice.
    EXPECT_EQ(test_script().releases, 1);
  }
  // The log collects over the whole loop, so the messages of the three throwing cases can be
  // looked up together here.
  EXPECT_TRUE(log.contains("transcribe_run: caught backend exception: scripted failure"));
  EXPECT_TRUE(log.contains("transcribe_run: out of memory"));
  EXPECT_TRUE(log.contains("transcribe_run: caught unknown backend exception"));

  // A refused run never started: nothing to release.
  test_script().releases = 0;
  // make_compute is still set, so a count of 0 shows that the architecture's run was not entered.
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.task = 7;
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(test_script().releases, 0);
}

TEST(RunLifecycleTest, TruncationKeepsThePartialResults) {
  LoadedTestModel m;
  // The scripted run only raises the session's flag. The core must turn that flag into
  // TRANSCRIBE_ERR_OUTPUT_TRUNCATED and still leave the text readable.
  test_script().set_truncated = true;
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_STREQ(transcribe_full_text(m.session()), "hello world");
  // The next run starts with the flag cleared.
  test_script().set_truncated = false;
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, nullptr), TRANSCRIBE_OK);
  EXPECT_FALSE(m.session()->truncated);
}

TEST(RunLifecycleTest, BatchResultsAreEmptiedEvenByARefusedRun) {
  LoadedTestModel m;
  // Puts one result with status 3 into the batch list by hand, so the test needs no batch run.
  transcribe::utterance_results_push_back(m.session(), transcribe::snapshot_utterance_result(m.session(), 3));
  ASSERT_EQ(m.session()->batch_results.size(), 1u);
  EXPECT_EQ(m.session()->batch_results[0].status, 3);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  // Far below the smallest accepted size of 68, so the run fails on its parameter record. The list
  // must be emptied all the same, which means the clearing comes before that check.
  p.struct_size = 10;
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, &p), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_TRUE(m.session()->batch_results.empty());
}

TEST(RunLifecycleTest, ARefusedRunKeepsThePreviousResults) {
  LoadedTestModel m;
  ASSERT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, nullptr), TRANSCRIBE_OK);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  // Outside the accepted range, so the second run is refused. Unlike the batch list, the text of
  // the last finished run must survive, so it may be cleared only once validation has passed.
  p.timestamps = 9;
  EXPECT_EQ(transcribe_run(m.session(), kAudio.data(), 16000, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(transcribe_full_text(m.session()), "hello world");
}

}  // namespace
