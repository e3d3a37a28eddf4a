// A loaded model holds its weights in memory of its own: its file cut to nothing, then written
// over with other bytes, changes nothing about its runs, in every family. (Weights mapped from
// the file ended the process with SIGBUS at the first run after the cut.)

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

struct Outcome {
  transcribe_status status;
  std::string text;
};

// Whisper's sampled fallback draws from a generator seeded anew for each run: one seed for all.
Outcome run(transcribe_session* session, const std::vector<float>& audio, bool whisper) {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.seed = 7;
  if (whisper) params.ext = &ext;
  const transcribe_status status =
      transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &params);
  return {status, transcribe_full_text(session)};
}

class ChangedFile : public ::testing::TestWithParam<FamilyFixture> {};

// Two models of one file, one whose file stays and one whose file changes, run in step: each run
// of the changed one is held to the same run of the other.
TEST_P(ChangedFile, RunsAsBeforeOnceTheFileIsCutOrWrittenOver) {
  // One thread, so that both sum in the same order.
  const auto one_thread = [](transcribe_session_params& p) { p.n_threads = 1; };
  const speech_test::LoadedFixture kept("m.gguf", GetParam().write, one_thread);
  const speech_test::LoadedFixture changed("m.gguf", GetParam().write, one_thread);
  ASSERT_EQ(kept.status, TRANSCRIBE_OK);
  ASSERT_EQ(changed.status, TRANSCRIBE_OK);
  // A second of audio, or as much as the model takes at once.
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(kept.model, &caps), TRANSCRIBE_OK);
  std::vector<float> audio(caps.max_audio_ms > 0 && caps.max_audio_ms < 1000 ? caps.max_audio_ms * 16
                                                                             : 16000);
  for (size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  auto expect_same_run = [&](const char* when) {
    SCOPED_TRACE(when);
    const bool whisper = std::string(GetParam().name) == "whisper";
    const Outcome want = run(kept.session, audio, whisper);
    ASSERT_TRUE(want.status == TRANSCRIBE_OK || want.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
        << want.status;
    const Outcome got = run(changed.session, audio, whisper);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
  };
  expect_same_run("before the change");

  const std::string path = changed.dir.file("m.gguf");
  const std::vector<unsigned char> bytes = speech_test::read_file_bytes(path);
  ASSERT_TRUE(speech_test::write_file_bytes(path, {}));
  expect_same_run("the file cut to nothing");
  ASSERT_TRUE(speech_test::write_file_bytes(path, std::vector<unsigned char>(bytes.size(), 0x5A)));
  expect_same_run("the file written over");
}

INSTANTIATE_TEST_SUITE_P(Families, ChangedFile, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
