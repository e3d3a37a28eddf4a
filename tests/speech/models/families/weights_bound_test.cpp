// Weights are held to the memory there is: a file's tensors that no family reads get no memory
// (a tiny model beside a 2 GiB tensor of zeros, stored sparsely, loads as the tiny model does),
// and weights beyond what the host can give are refused before anything is allocated, with
// status 7 and "not enough memory for the model's weights (N GiB)".

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

constexpr int64_t kUnusedElements = int64_t{1} << 29;  // 2 GiB of F32

// The family's file written again with one more F32 tensor, "unused.zeros", of 2 GiB last in
// the file: its bytes are a hole the file system does not store.
bool add_unused_tensor(const std::string& path) {
  ggml_context* data = nullptr;
  gguf_context* file = gguf_init_from_file(path.c_str(), gguf_init_params{false, &data});
  if (file == nullptr) return false;
  ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* extra = ggml_init(params);
  ggml_tensor* zeros = ggml_new_tensor_1d(extra, GGML_TYPE_F32, kUnusedElements);
  ggml_set_name(zeros, "unused.zeros");
  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, file);
  std::vector<ggml_tensor*> tensors;
  for (ggml_tensor* t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t)) {
    gguf_add_tensor(out, t);
    tensors.push_back(t);
  }
  gguf_add_tensor(out, zeros);
  bool ok = gguf_write_to_file(out, path.c_str(), /*only_meta=*/true);
  const size_t data_start = gguf_get_meta_size(out);
  const int fd = ok ? open(path.c_str(), O_WRONLY) : -1;
  for (size_t i = 0; ok && i < tensors.size(); ++i) {
    const off_t at = static_cast<off_t>(data_start + gguf_get_tensor_offset(out, static_cast<int64_t>(i)));
    const size_t n = ggml_nbytes(tensors[i]);
    ok = pwrite(fd, tensors[i]->data, n, at) == static_cast<ssize_t>(n);
  }
  const int64_t last = static_cast<int64_t>(tensors.size());
  ok = ok && ftruncate(fd, static_cast<off_t>(data_start + gguf_get_tensor_offset(out, last) +
                                              ggml_nbytes(zeros))) == 0;
  if (fd >= 0) close(fd);
  gguf_free(out);
  ggml_free(extra);
  gguf_free(file);
  ggml_free(data);
  return ok;
}

// The load's status and the peak memory (KiB) of a child that loads the family's file, with
// the unused tensor added when `unused`, and nothing else.
struct ChildLoad {
  int status = -1;
  long peak_kib = 0;
};

ChildLoad load_in_child(const FamilyFixture& family, bool unused) {
  const speech_test::TempDir dir;
  const std::string path = dir.file("m.gguf");
  ChildLoad out;
  if (!family.write(path) || (unused && !add_unused_tensor(path))) return out;
  const pid_t pid = fork();
  if (pid == 0) {
    transcribe_log_set(nullptr, nullptr);
    transcribe_model* model = nullptr;
    const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    transcribe_model_free(model);
    _exit(static_cast<int>(status));
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return out;
  out.status = WEXITSTATUS(status);
  out.peak_kib = usage.ru_maxrss;
  return out;
}

class WeightsBound : public ::testing::TestWithParam<FamilyFixture> {};

// The unused tensor costs no memory: the load peaks within 64 MiB of the same file's without it.
TEST_P(WeightsBound, ATensorNoFamilyReadsGetsNoMemory) {
  const ChildLoad plain = load_in_child(GetParam(), false);
  const ChildLoad with_unused = load_in_child(GetParam(), true);
  ASSERT_EQ(plain.status, TRANSCRIBE_OK);
  EXPECT_EQ(with_unused.status, TRANSCRIBE_OK);
  EXPECT_LT(with_unused.peak_kib, plain.peak_kib + 64 * 1024)
      << "peak " << with_unused.peak_kib << " KiB against " << plain.peak_kib << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Families, WeightsBound, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Weights beyond the memory the host gives (here the configured limit of 1 MiB, below the
// 7.6 MiB of the tiny whisper model) are refused before they are allocated, with the whisper
// load's own path as with the families' shared one.
TEST(WeightsBoundOfTheHost, WeightsBeyondTheMemoryAreRefusedWithStatusSeven) {
  for (const FamilyFixture& family : speech_test::family_fixtures()) {
    if (std::string(family.name) != "whisper") continue;
    const speech_test::ScopedEnv limit("TRANSCRIBE_MEMORY_LIMIT_MB", "1");
    speech_test::LogCapture log;
    const speech_test::LoadedFixture l("m.gguf", family.write, {});
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(
        log.contains("whisper: not enough memory for the model's weights (0.0 GiB)", TRANSCRIBE_LOG_ERROR));
  }
}

}  // namespace
