// Many headless runs of the real executable at once on one data folder, and runs beside
// processes that keep every core busy: every run ends with the status its case specifies
// (never a signal), and the settings file they share stays a valid settings document.
// Run by scripts/test.sh after the unit tests, alone, since it loads the whole machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/speech/models/whisper/whisper_fixture.h"

extern char** environ;

namespace parlen::stress {
namespace {

namespace fs = std::filesystem;

constexpr int kRunsAtOnce = 16;
constexpr int kRounds = 8;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One started run of the executable; its output goes to files beside the data folder.
class HeadlessRun {
 public:
  HeadlessRun(const fs::path& root, const std::vector<std::string>& arguments, const std::string& tag) {
    out_ = root / "out" / (tag + ".out");
    err_ = root / "out" / (tag + ".err");
    fs::create_directories(out_.parent_path());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                    "XDG_DATA_HOME=" + (root / "xdg").string(),
                                    "HF_HOME=" + (root / "hf").string()};
    std::vector<std::string> argv = {PARLEN_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    started_ = posix_spawn(&pid_, PARLEN_BINARY, &actions, nullptr, argv_c.data(), env_c.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }

  // "exit N" or "signal N", and standard error.
  std::string wait() {
    if (!started_) return "not started";
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(raw)) return "exit " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) return "signal " + std::to_string(WTERMSIG(raw));
    return "unknown";
  }
  std::string err() const { return slurp(err_); }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  fs::path out_, err_;
};

// Threads that keep every core busy until destroyed.
class CpuHogs {
 public:
  explicit CpuHogs(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~CpuHogs() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct RunCase {
  std::vector<std::string> arguments;
  std::string status;  // as HeadlessRun::wait words it
};

class HeadlessStressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ =
        new fs::path(fs::temp_directory_path() / ("parlen_stress_" + std::to_string(std::random_device{}())));
    fs::create_directories(data() / "models");
    fs::create_directories(*root_ / "home");
    const whisper_test::TinyWhisper m = whisper_test::smallest_english_whisper();
    ASSERT_TRUE(whisper_test::write_gguf(m, (data() / "models" / "tiny-whisper.gguf").string()));
    ASSERT_TRUE(whisper_test::write_wav16(wav(), whisper_test::test_audio(1.5)));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  static fs::path data() { return *root_ / "xdg" / "com.parlen.desktop"; }
  static std::string wav() { return (*root_ / "tone.wav").string(); }

  // The mix of one round: every headless command and every exit status, some reading and
  // writing the shared settings file (a run without --model loads the settings). Beside the
  // hogs only the runs that compute nothing; the last test covers transcriptions under load.
  static std::vector<RunCase> mix(bool with_transcription) {
    std::vector<RunCase> cases = {
        {{"--list-models"}, "exit 0"},
        {{"--list-models", "--json"}, "exit 0"},
        {{"--list-devices"}, "exit 0"},
        {{"--transcribe-file", (*root_ / "missing.wav").string(), "--model", "tiny-whisper"}, "exit 2"},
        {{"--transcribe-file", wav()}, "exit 2"},
        {{"--transcribe-file", wav(), "--model", "not-a-model"}, "exit 1"},
        {{"--transcribe-file", wav(), "--model", "tiny-whisper", "--device-index", "999"}, "exit 1"},
    };
    if (with_transcription)
      cases.push_back({{"--transcribe-file", wav(), "--model", "tiny-whisper", "--json"}, "exit 0"});
    return cases;
  }

  // Runs kRunsAtOnce runs of the mix at once and checks every status.
  static void run_round(const std::string& name, bool with_transcription) {
    const std::vector<RunCase> cases = mix(with_transcription);
    std::vector<std::unique_ptr<HeadlessRun>> runs;
    for (int i = 0; i < kRunsAtOnce; ++i)
      runs.push_back(std::make_unique<HeadlessRun>(*root_, cases[i % cases.size()].arguments,
                                                   name + "-" + std::to_string(i)));
    for (int i = 0; i < kRunsAtOnce; ++i) {
      const RunCase& c = cases[i % cases.size()];
      const std::string status = runs[i]->wait();
      EXPECT_EQ(status, c.status) << name << " run " << i << " (" << c.arguments[0]
                                  << " ...): " << runs[i]->err();
    }
    expect_settings_file_valid(name);
  }

  static void expect_settings_file_valid(const std::string& when) {
    const fs::path file = data() / "settings_store.json";
    if (!fs::exists(file)) return;
    const auto document = nlohmann::json::parse(slurp(file), nullptr, false);
    ASSERT_TRUE(document.is_object()) << when << ": " << slurp(file);
    ASSERT_TRUE(document.contains("settings")) << when;
    EXPECT_TRUE(document["settings"].is_object()) << when;
    for (const auto& entry : fs::directory_iterator(data()))
      EXPECT_FALSE(entry.path().filename().string().find(".unreadable.") != std::string::npos)
          << when << ": a run found the file unreadable: " << entry.path();
  }

  static fs::path* root_;
};

fs::path* HeadlessStressTest::root_ = nullptr;

TEST_F(HeadlessStressTest, ManyRunsAtOnceOnOneDataFolder) {
  for (int round = 0; round < kRounds; ++round) run_round("round" + std::to_string(round), true);
}

TEST_F(HeadlessStressTest, RunsBesideCpuHogs) {
  CpuHogs hogs(std::max(2u, std::thread::hardware_concurrency()));
  for (int round = 0; round < 2; ++round) run_round("hogged" + std::to_string(round), false);
}

// Median wall time of a run's transcriptions, from its JSON record; -1 when it failed.
int64_t median_ms(HeadlessRun& run, const fs::path& out) {
  if (const std::string status = run.wait(); status != "exit 0") {
    ADD_FAILURE() << status << ": " << run.err();
    return -1;
  }
  const auto record = nlohmann::json::parse(slurp(out), nullptr, false);
  if (!record.is_object() || !record.contains("transcribe_ms") || !record["transcribe_ms"].is_array() ||
      record["transcribe_ms"].empty())
    return -1;
  std::vector<int64_t> times;
  for (const auto& ms : record["transcribe_ms"]) times.push_back(ms.get<int64_t>());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Two transcriptions at once on a loaded machine must share it, not fight over it: each
// takes at most three times what one takes alone under the same load (an even share of the
// cores gives about twice). Compute threads that spin while others wait for a core made two
// such runs take forty times as long.
// The load of other programs comes and goes while the test runs, so "the same load" is
// measured around the pair: one run alone right before and right after it, the slower of the
// two counting. An attempt that a burst of outside load spoils is repeated; a pool whose
// threads fight fails every attempt by far.
TEST_F(HeadlessStressTest, TwoTranscriptionsAtOnceShareALoadedMachine) {
  // Shaped like whisper-tiny (width, heads, layers) with 10 s windows, so that its threads
  // have real work to share and one transcription still ends in a moment on an idle machine.
  whisper_test::TinyWhisper m;
  m.d = 384;
  m.heads = 6;
  m.enc_layers = 4;
  m.dec_layers = 2;
  m.ffn = 1536;
  m.text_ctx = 12;  // a model of random weights decodes until its context is full
  m.audio_ctx = 500;
  m.window_frames = 1000;
  m.window_samples = 160000;
  m.f16 = true;
  m.multilingual = false;
  m.lang_detect = false;
  ASSERT_TRUE(whisper_test::write_gguf(m, (data() / "models" / "tiny-shaped.gguf").string()));
  const std::vector<std::string> arguments = {"--transcribe-file", wav(), "--model", "tiny-shaped", "--json",
                                              "--repeat",          "3"};
  CpuHogs hogs(std::max(1u, std::thread::hardware_concurrency() / 2));

  constexpr int kAttempts = 4;
  std::string figures;
  bool shared = false;
  for (int attempt = 0; attempt < kAttempts && !shared; ++attempt) {
    const std::string tag = "attempt" + std::to_string(attempt);
    auto alone = [&](const std::string& name) {
      HeadlessRun run(*root_, arguments, tag + name);
      return median_ms(run, *root_ / "out" / (tag + name + ".out"));
    };
    const int64_t before = alone("-before");
    HeadlessRun first(*root_, arguments, tag + "-first");
    HeadlessRun second(*root_, arguments, tag + "-second");
    const int64_t first_ms = median_ms(first, *root_ / "out" / (tag + "-first.out"));
    const int64_t second_ms = median_ms(second, *root_ / "out" / (tag + "-second.out"));
    const int64_t after = alone("-after");
    ASSERT_TRUE(before > 0 && after > 0 && first_ms > 0 && second_ms > 0) << "a run failed";
    const int64_t alone_ms = std::max(before, after);
    shared = std::max(first_ms, second_ms) <= 3 * alone_ms;
    figures += "alone " + std::to_string(before) + " and " + std::to_string(after) + " ms; two at once " +
               std::to_string(first_ms) + " and " + std::to_string(second_ms) + " ms\n";
  }
  EXPECT_TRUE(shared) << "two at once took more than three times one alone in every attempt:\n" << figures;
  std::printf("%s", figures.c_str());
}

}  // namespace
}  // namespace parlen::stress
