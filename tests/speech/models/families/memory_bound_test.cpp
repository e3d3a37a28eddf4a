// A recording whose graph would not fit the memory a process may use is refused before
// anything is allocated for it: status 7 and the message that tells the caller to split the
// audio, in every family whose one run sizes a graph by the whole recording. Whisper and
// voxtral encode fixed windows (voxtral's prompt is held to its context, status 17) and
// sortformer diarizes in a chunked pass, so none of the three has such a graph.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/memory_refusal.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

constexpr int kLimitMiB = 1;

bool sizes_a_graph_by_the_recording(const FamilyFixture& family) {
  const std::string name = family.name;
  return name != "whisper" && name != "voxtral" && name != "sortformer";
}

// Long enough that the family's graph outgrows the bound. funasr_nano's tiny encoder attends
// without a score matrix, so its graph grows only linearly and needs a longer recording.
double recording_seconds(const FamilyFixture& family) {
  return std::string(family.name) == "funasr_nano" ? 600.0 : 60.0;
}

std::vector<FamilyFixture> bounded_families() {
  std::vector<FamilyFixture> out;
  for (const FamilyFixture& family : speech_test::family_fixtures())
    if (sizes_a_graph_by_the_recording(family)) out.push_back(family);
  return out;
}

class MemoryBound : public ::testing::TestWithParam<FamilyFixture> {};

TEST_P(MemoryBound, ARecordingBeyondItIsRefusedBeforeAllocation) {
  const speech_test::LoadedFixture l("m.gguf", GetParam().write, {});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  std::vector<float> recording(static_cast<size_t>(recording_seconds(GetParam()) * 16000));
  for (size_t i = 0; i < recording.size(); ++i)
    recording[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  {
    const speech_test::ScopedEnv limit("TRANSCRIBE_MEMORY_LIMIT_MB", std::to_string(kLimitMiB).c_str());
    speech_test::LogCapture log;
    EXPECT_EQ(transcribe_run(l.session, recording.data(), static_cast<int32_t>(recording.size()), nullptr),
              TRANSCRIBE_ERR_OUT_OF_MEMORY);
    speech_test::expect_memory_refusal_message(log, std::string(GetParam().name) + " run", kLimitMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, MemoryBound, ::testing::ValuesIn(bounded_families()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
