// Every numeric key of every family's model file, set to numbers no real model has: the file
// is refused with a status, or it loads and a run ends in a status. Never an abort, a signal
// or a hang, since in the desktop application a model loads inside the application (the
// sanitizer build also has ggml's own checks on, which stop at NaN in a product).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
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

// Loads the file and, when it loads, runs a recording through it. In a child process, so that
// an abort or a signal names its file and the other files are still tried. Exit status 0: it
// loaded and ran to a status; 10: it was refused.
int try_in_child(const std::string& path, const std::vector<float>& audio) {
  const pid_t child = fork();
  if (child == 0) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) _exit(model ? 1 : 10);
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, nullptr, &session) == TRANSCRIBE_OK) {
      (void)transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
      transcribe_session_free(session);
    }
    transcribe_model_free(model);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return status;
}

std::string outcome_text(int status) {
  if (status == -1) return "could not be tried";
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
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
  std::string failures;
  for (const speech_test::CraftedFile& file : files) {
    const int status = try_in_child(file.path, audio);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 10) {
      ++refused;
    } else if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failures += file.key + " = " + file.value + ": " + outcome_text(status) + "\n";
    }
  }
  EXPECT_EQ(failures, "");
  // Most crafted values cannot describe a model: a loader that accepts them all checks nothing.
  EXPECT_GT(refused, files.size() / 4) << refused << " of " << files.size() << " refused";
}

INSTANTIATE_TEST_SUITE_P(Families, CraftedNumbers, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
