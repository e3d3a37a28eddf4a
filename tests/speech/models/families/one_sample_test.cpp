// A recording of one sample is too short for a first frame: a family that frames the recording
// as it comes calls it an invalid argument (status 1), never a broken file. Families that pad
// every recording to whole windows first (whisper, voxtral, voxtral_realtime, moss, moonshine
// streaming) have a frame to run and run it.

#include <gtest/gtest.h>

#include <string>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

class OneSample : public ::testing::TestWithParam<FamilyFixture> {};

TEST_P(OneSample, IsAnInvalidArgument) {
  const speech_test::LoadedFixture l("m.gguf", GetParam().write, {});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const float sample = 0.25f;
  const transcribe_status status = transcribe_run(l.session, &sample, 1, nullptr);
  if (GetParam().pads) {
    // A run of a random tiny model may end at its output cap; it is still a run.
    EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
  } else {
    EXPECT_EQ(status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, OneSample, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
