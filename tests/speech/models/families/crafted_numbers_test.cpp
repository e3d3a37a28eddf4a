// Every numeric key of every family's model file, set to numbers no real model has: the file
// is refused with a status, or it loads and a run ends in a status. Never an abort, a signal
// or a hang, since in the desktop application a model loads inside the application.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/families/crafted_numbers.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<size_t>(16000 * seconds));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * i / 16000.0);
  return samples;
}

class CraftedNumbers : public ::testing::TestWithParam<FamilyFixture> {};

TEST_P(CraftedNumbers, EndInAStatus) {
  speech_test::TempDir dir;
  const std::string valid = dir.file("valid.gguf");
  ASSERT_TRUE(GetParam().write(valid));
  const std::vector<speech_test::CraftedFile> files =
      speech_test::write_crafted_numbers(valid, dir.path(), GetParam().name);
  ASSERT_FALSE(files.empty()) << "the family's file has no numeric key";
  const std::vector<float> audio = tone(1.0);
  size_t refused = 0;
  for (const speech_test::CraftedFile& file : files) {
    // Named before the attempt: if the process dies, the output says which value killed it.
    std::fprintf(stderr, "%s = %s\n", file.key.c_str(), file.value.c_str());
    transcribe_model* model = nullptr;
    const transcribe_status loaded = transcribe_model_load_file(file.path.c_str(), nullptr, &model);
    if (loaded != TRANSCRIBE_OK) {
      EXPECT_EQ(model, nullptr) << file.key;
      ++refused;
      continue;
    }
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, nullptr, &session) == TRANSCRIBE_OK) {
      (void)transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
      transcribe_session_free(session);
    }
    transcribe_model_free(model);
  }
  // Most crafted values cannot describe a model: a loader that accepts them all checks nothing.
  EXPECT_GT(refused, files.size() / 4) << refused << " of " << files.size() << " refused";
}

INSTANTIATE_TEST_SUITE_P(Families, CraftedNumbers, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
