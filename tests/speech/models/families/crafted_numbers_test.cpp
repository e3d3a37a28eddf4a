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

constexpr const char* kChildListVariable = "PARLEN_CRAFTED_LIST";        // "path\tkey" lines
constexpr const char* kChildFromVariable = "PARLEN_CRAFTED_FROM";        // the first line to try
constexpr const char* kChildResultsVariable = "PARLEN_CRAFTED_RESULTS";  // what the child tried
constexpr int kLoadedAndRan = 0;
constexpr int kRefusedLeavingAModel = 1;
constexpr int kRefusedNamingTheKey = 10;
constexpr int kRefusedWithoutNamingTheKey = 11;
constexpr int kRefusedWithAnotherStatus = 12;
// A file that neither ends nor aborts is stopped by this alarm, which names it as a hang.
constexpr unsigned kChildSeconds = 120;
// What a crafted file may make the process hold at its peak, loading and running included.
constexpr long kPeakRssLimitKb = 3L * 1024 * 1024;

// Several compute threads in the parent and in every child, whatever the machine's load.
constexpr int kThreads = 2;

// Loads the file and, when it loads, runs a recording through it; the load's status, or -1 when
// a refused load left a model behind.
int load_and_run(const char* path) {
  transcribe_model* model = nullptr;
  const transcribe_status loaded = transcribe_model_load_file(path, nullptr, &model);
  if (loaded != TRANSCRIBE_OK) return model != nullptr ? -1 : loaded;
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

// The peak resident size since the last reset_peak_rss(), in KiB.
long peak_rss_kb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %ld", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
}

void reset_peak_rss() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!write(fd, "5", 1);
  close(fd);
}

// The child's side, in a fresh copy of this program: tries the listed files from `from` on, one
// after another, and appends "start <line>" before and "end <line> <outcome> <peak KiB>" after each
// to `results`, written at once, so that the parent can tell which file a signal or hang ended.
[[noreturn]] void child_main(const char* list_path, size_t from, const char* results_path) {
  std::vector<std::pair<std::string, std::string>> files;  // path, key
  if (std::FILE* list = std::fopen(list_path, "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, list)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      const size_t tab = text.find('\t');
      if (tab != std::string::npos) files.emplace_back(text.substr(0, tab), text.substr(tab + 1));
    }
    std::fclose(list);
  }
  const int results = open(results_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (results < 0) _exit(2);
  for (size_t i = from; i < files.size(); ++i) {
    dprintf(results, "start %zu\n", i);
    reset_peak_rss();
    alarm(kChildSeconds);
    int outcome = kLoadedAndRan;
    {
      speech_test::LogCapture log;
      const int loaded = load_and_run(files[i].first.c_str());
      if (loaded == -1) {
        outcome = kRefusedLeavingAModel;
      } else if (loaded == TRANSCRIBE_ERR_GGUF_LOAD) {
        outcome = log.contains(files[i].second) ? kRefusedNamingTheKey : kRefusedWithoutNamingTheKey;
      } else if (loaded != TRANSCRIBE_OK) {
        outcome = kRefusedWithAnotherStatus;
      }
    }
    alarm(0);
    dprintf(results, "end %zu %d %ld\n", i, outcome, peak_rss_kb());
  }
  _exit(0);
}

struct ChildOutcome {
  int status = -1;  // as waitpid gives it; -1 when the file could not be tried
  long peak_rss_kb = 0;
};

struct ChildRun {
  int status = -1;  // the child's own, as waitpid gives it; -1 when it could not be started
  long peak_rss_kb = 0;
};

// Runs a fresh copy of this test program (this case only) on the listed files from `from` on.
// A fresh program rather than a fork: the parent has compute threads by now, and a forked child
// inherits their locks but not the threads, so it may crash or wait forever in the thread pool.
ChildRun run_child(const std::string& test_filter, const std::string& list, size_t from,
                   const std::string& results) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "GTEST_", 6) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(std::string(kChildListVariable) + "=" + list);
  environment.push_back(std::string(kChildFromVariable) + "=" + std::to_string(from));
  environment.push_back(std::string(kChildResultsVariable) + "=" + results);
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
  ChildRun run;
  if (started != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return run;
  run.status = status;
  run.peak_rss_kb = usage.ru_maxrss;
  return run;
}

// Tries every file in fresh copies of this program, one copy after another: each goes on from
// where the one before ended, so that an abort, a signal or a hang names its file and the other
// files are still tried, without a program start per file.
std::vector<ChildOutcome> try_in_children(const std::string& test_filter, const std::string& dir,
                                          const std::vector<speech_test::CraftedFile>& files) {
  const std::string list = dir + "/crafted-files.txt";
  if (std::FILE* out = std::fopen(list.c_str(), "w")) {
    for (const speech_test::CraftedFile& file : files)
      std::fprintf(out, "%s\t%s\n", file.path.c_str(), file.key.c_str());
    std::fclose(out);
  }
  std::vector<ChildOutcome> outcomes(files.size());
  size_t next = 0;
  while (next < files.size()) {
    const size_t first = next;
    const std::string results = dir + "/crafted-results-" + std::to_string(next) + ".txt";
    const ChildRun run = run_child(test_filter, list, next, results);
    long started = -1;
    if (std::FILE* in = std::fopen(results.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, in)) {
        size_t index = 0;
        int outcome = 0;
        long peak = 0;
        if (std::sscanf(line, "start %zu", &index) == 1 && index < files.size()) {
          started = static_cast<long>(index);
        } else if (std::sscanf(line, "end %zu %d %ld", &index, &outcome, &peak) == 3 &&
                   index < files.size()) {
          outcomes[index] = {outcome << 8, peak};  // as waitpid gives an exit status
          started = -1;
          next = index + 1;
        }
      }
      std::fclose(in);
    }
    if (started >= 0) {
      // The child ended inside this file: its own status is the file's.
      outcomes[static_cast<size_t>(started)] = {run.status, run.peak_rss_kb};
      next = static_cast<size_t>(started) + 1;
    } else if (next == first) {
      // Ended before its first file: that file could not be tried.
      const bool clean_exit = run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
      outcomes[next] = {clean_exit ? -1 : run.status, run.peak_rss_kb};
      ++next;
    }
  }
  return outcomes;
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
  if (const char* list = std::getenv(kChildListVariable)) {
    child_main(list, std::strtoul(std::getenv(kChildFromVariable), nullptr, 10),
               std::getenv(kChildResultsVariable));
  }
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
  const std::vector<ChildOutcome> outcomes = try_in_children(this_case, dir.path(), files);
  for (size_t i = 0; i < files.size(); ++i) {
    const speech_test::CraftedFile& file = files[i];
    const ChildOutcome& outcome = outcomes[i];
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
