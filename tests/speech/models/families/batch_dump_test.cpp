// A batch with TRANSCRIBE_DUMP_DIR set runs its utterances one at a time, so that the dump holds
// every tap of the serial path, also when the batch is the first run of the process (dumping is
// switched on by the process's first look at the variable). Each case runs in a child of its
// own, started before this process has looked: the parent never runs the library.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/fake_devices.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

std::vector<float> tone(size_t samples, float step) {
  std::vector<float> out(samples);
  for (size_t i = 0; i < out.size(); ++i) out[i] = 0.1f * std::sin(static_cast<float>(i) * step);
  return out;
}

// The names of the files in `dir`, sorted.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The dump files of two utterances, as one batch or as two runs one after the other, in a
// child whose first run they are; empty with a failure when the child failed.
std::vector<std::string> dumps_of(const FamilyFixture& family, bool as_batch) {
  const speech_test::TempDir dumps;
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    // An encoder-decoder family batches only where it decodes on step graphs: on a GPU, here a
    // fake one whose backend is ggml's CPU backend.
    const speech_test::ScopedFakeDevices gpu(
        {{"FakeGPU", "fake gpu", 1, "Vulkan"}, {"CPU", "cpu", 0, "CPU"}});
    const speech_test::LoadedFixture l(
        "m.gguf", family.write, [](transcribe_session_params& p) { p.flash_attn = TRANSCRIBE_FLASH_ON; });
    if (l.status != TRANSCRIBE_OK) _exit(2);
    const std::vector<std::vector<float>> audio = {tone(8000, 0.0785f), tone(9600, 0.05f)};
    int32_t status = TRANSCRIBE_OK;
    if (as_batch) {
      status = speech_test::run_batch(l.session, audio);
    } else {
      for (const std::vector<float>& a : audio)
        if (status == TRANSCRIBE_OK)
          status = transcribe_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr);
    }
    _exit(status == TRANSCRIBE_OK ? 0 : 3);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << family.name << (as_batch ? " batch" : " runs") << " failed (2: the load, 3: the run)";
    return {};
  }
  return files_in(dumps.path());
}

class BatchWhileDumping : public ::testing::TestWithParam<FamilyFixture> {};

// The batch dumps what the utterances' own runs dump: every tap of the serial path, none of the
// batched path's.
TEST_P(BatchWhileDumping, TheFirstRunOfTheProcessRunsSerially) {
  const std::vector<std::string> serial = dumps_of(GetParam(), false);
  ASSERT_FALSE(serial.empty());
  EXPECT_EQ(dumps_of(GetParam(), true), serial);
}

std::vector<FamilyFixture> batching_families() {
  std::vector<FamilyFixture> out;
  for (const FamilyFixture& f : speech_test::family_fixtures())
    for (const char* name : {"canary", "canary_qwen", "cohere", "moss"})
      if (std::string(f.name) == name) out.push_back(f);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Families, BatchWhileDumping, ::testing::ValuesIn(batching_families()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
