// Every numeric key of every family's model file, set to numbers no real model has: the file
// is refused as a broken model file (status 4) with a message naming the key, or it loads and
// a run ends in a status. Never an abort, a signal or a hang, since in the desktop application a model loads
// inside the application (the sanitizer build also has ggml's own checks on, which stop at NaN in a product).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/families/crafted_numbers.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<size_t>(16000 * seconds));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * i / 16000.0);
  return samples;
}

constexpr const char* kChildFileVariable = "PARLEN_CRAFTED_FILE";
constexpr const char* kChildKeyVariable = "PARLEN_CRAFTED_KEY";
constexpr int kLoadedAndRan = 0;
constexpr int kRefusedNamingTheKey = 10;
constexpr int kRefusedWithoutNamingTheKey = 11;
constexpr int kRefusedWithAnotherStatus = 12;
// A file that neither ends nor aborts is stopped by this alarm, which names it as a hang.
constexpr unsigned kChildSeconds = 120;
// What a crafted file may make the process hold at its peak, loading and running included.
constexpr long kPeakRssLimitKb = 3L * 1024 * 1024;

// Several compute threads in the parent and in every child, whatever the machine's load.
constexpr int kThreads = 2;

constexpr int kRefusedLeavingAModel = -1;

// Loads the file and, when it loads, runs a recording through it; the load's status.
int load_and_run(const char* path) {
  transcribe_model* model = nullptr;
  const transcribe_status loaded = transcribe_model_load_file(path, nullptr, &model);
  if (loaded != TRANSCRIBE_OK) return model != nullptr ? kRefusedLeavingAModel : loaded;
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = kThreads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &params, &session) == TRANSCRIBE_OK) {
    const std::vector<float> audio = tone(1.0);
    (void)transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return TRANSCRIBE_OK;
}

// The child's side, in a fresh copy of this program.
[[noreturn]] void child_main(const char* path, const char* key) {
  alarm(kChildSeconds);
  speech_test::LogCapture log;
  const int loaded = load_and_run(path);
  if (loaded == TRANSCRIBE_OK) _exit(kLoadedAndRan);
  if (loaded == kRefusedLeavingAModel) _exit(1);
  if (loaded != TRANSCRIBE_ERR_GGUF_LOAD) _exit(kRefusedWithAnotherStatus);
  _exit(log.contains(key) ? kRefusedNamingTheKey : kRefusedWithoutNamingTheKey);
}

struct ChildOutcome {
  int status = -1;  // as waitpid gives it; -1 when the child could not be started
  long peak_rss_kb = 0;
};

// Runs the file in a fresh copy of this test program (this case only), so that an abort or a
// signal names its file and the other files are still tried. A fresh program rather than a
// fork: the parent has compute threads by now, and a forked child inherits their locks but
// not the threads, so it may crash or wait forever in the thread pool.
ChildOutcome try_in_child(const std::string& test_filter, const speech_test::CraftedFile& file) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "GTEST_", 6) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(std::string(kChildFileVariable) + "=" + file.path);
  environment.push_back(std::string(kChildKeyVariable) + "=" + file.key);
  std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_filter=" + test_filter};
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  for (std::string& entry : environment) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int started = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildOutcome outcome;
  if (started != 0) return outcome;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return outcome;
  outcome.status = status;
  outcome.peak_rss_kb = usage.ru_maxrss;
  return outcome;
}

std::string outcome_text(int status) {
  if (status == -1) return "could not be tried";
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The refusals that keep a family's own wording, which names no key: a token id read as a
// signed number is negative ("none") and the family has its own text for a missing id, or a
// value within its key's range breaks a relation the family words by its quantities.
struct UnnamedRefusal {
  const char* family;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  const char* why;
};

const std::vector<UnnamedRefusal>& unnamed_refusals() {
  static const std::vector<UnnamedRefusal> table = {
      {"whisper",
       {"stt.whisper.decoder_start_token_id", "stt.whisper.no_timestamps_token_id"},
       {"2147483648", "4294967295"},
       "a negative start or no-timestamps id: \"decoder_start_token_id / no_timestamps_token_id must be "
       "set\""},
      {"moonshine",
       {"stt.moonshine.bos_token_id", "stt.moonshine.eos_token_id", "stt.moonshine.pad_token_id",
        "stt.moonshine.decoder_start_token_id"},
       {"2147483648", "4294967295"},
       "a negative special id: \"special token IDs must be set\""},
      {"moonshine_streaming",
       {"stt.moonshine_streaming.bos_token_id", "stt.moonshine_streaming.eos_token_id",
        "stt.moonshine_streaming.pad_token_id", "stt.moonshine_streaming.decoder_start_token_id"},
       {"2147483648", "4294967295"},
       "a negative special id: \"special token IDs must be set\""},
      {"voxtral_realtime",
       {"stt.voxtral_realtime.streaming_pad_token_id"},
       {"2147483648", "4294967295"},
       "a negative streaming pad id: \"invalid streaming_pad token id\""},
      {"cohere",
       {"tokenizer.ggml.eos_token_id"},
       {"-2147483648", "-1"},
       "a negative end id is the tokenizer's \"none\": \"GGUF tokenizer has no eos_token_id\""},
      {"qwen3_asr",
       {"stt.qwen3_asr.decoder.rope_mrope_section_t", "stt.qwen3_asr.decoder.rope_mrope_section_h",
        "stt.qwen3_asr.decoder.rope_mrope_section_w"},
       {"0"},
       "an empty rotary section is in range; the three must sum to half a head: \"mrope_section t+h+w\""},
      {"sortformer",
       {"stt.sortformer.transformer.n_heads"},
       {"0"},
       "no heads leaves the width undivided: \"tf_d_model 8 not divisible by tf_n_heads 0\""},
  };
  return table;
}

bool may_refuse_unnamed(const std::string& family, const speech_test::CraftedFile& file) {
  for (const UnnamedRefusal& row : unnamed_refusals()) {
    if (family != row.family) continue;
    const bool key = std::find(row.keys.begin(), row.keys.end(), file.key) != row.keys.end();
    if (key && std::find(row.values.begin(), row.values.end(), file.value) != row.values.end()) return true;
  }
  return false;
}

class CraftedNumbers : public ::testing::TestWithParam<FamilyFixture> {};

TEST_P(CraftedNumbers, EndInAStatus) {
  if (const char* path = std::getenv(kChildFileVariable)) child_main(path, std::getenv(kChildKeyVariable));
  const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
  const std::string this_case = std::string(test.test_suite_name()) + "." + test.name();
  speech_test::TempDir dir;
  const std::string valid = dir.file("valid.gguf");
  ASSERT_TRUE(GetParam().write(valid));
  // The valid file first, here: the children start from a program that has computed on several
  // threads, as the desktop application has by the time a user picks a broken file.
  ASSERT_EQ(load_and_run(valid.c_str()), TRANSCRIBE_OK);
  const std::vector<speech_test::CraftedFile> files =
      speech_test::write_crafted_numbers(valid, dir.path(), GetParam().name);
  ASSERT_FALSE(files.empty()) << "the family's file has no numeric key";
  size_t refused = 0;
  size_t refused_naming_the_key = 0;
  std::string failures;
  for (const speech_test::CraftedFile& file : files) {
    const ChildOutcome outcome = try_in_child(this_case, file);
    const int status = outcome.status;
    const bool exited = status != -1 && WIFEXITED(status);
    if (exited && WEXITSTATUS(status) == kRefusedNamingTheKey) {
      ++refused;
      ++refused_naming_the_key;
    } else if (exited && WEXITSTATUS(status) == kRefusedWithoutNamingTheKey) {
      ++refused;
      if (!may_refuse_unnamed(GetParam().name, file))
        failures += file.key + " = " + file.value + ": refused without naming the key\n";
    } else if (exited && WEXITSTATUS(status) == kRefusedWithAnotherStatus) {
      ++refused;
      failures += file.key + " = " + file.value + ": refused with a status other than a load failure\n";
    } else if (!exited || WEXITSTATUS(status) != kLoadedAndRan) {
      failures += file.key + " = " + file.value + ": " + outcome_text(status) + "\n";
    }
    if (outcome.peak_rss_kb > kPeakRssLimitKb) {
      failures +=
          file.key + " = " + file.value + ": peak " + std::to_string(outcome.peak_rss_kb / 1024) + " MiB\n";
    }
  }
  EXPECT_EQ(failures, "");
  std::printf("%zu of %zu refused, %zu of them naming the key\n", refused, files.size(),
              refused_naming_the_key);
  // Most crafted values cannot describe a model: a loader that accepts them all checks nothing.
  EXPECT_GT(refused, files.size() / 4) << refused << " of " << files.size() << " refused";
}

INSTANTIATE_TEST_SUITE_P(Families, CraftedNumbers, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
