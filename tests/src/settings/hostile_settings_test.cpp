// Settings files that a crash, a bad edit or a hostile hand left behind: the load must
// survive them, start from what it can read, and never lose what the user stored.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/settings/defaults.h"
#include "src/settings/kept_copies.h"
#include "tests/src/settings/store_test_support.h"
#include "tests/support/file_text.h"

namespace parlen {
namespace {

using nlohmann::json;
using testing_support::count_lines;
using testing_support::SettingsStoreTest;

std::string nested(const std::string& open, const std::string& close, size_t depth) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + 32);
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

struct HostileFileCase {
  std::string name;
  std::string text;
};

// Valid JSON nested deep enough to overflow the stack of a recursive reader or writer, or
// a file too large to be a settings file: each counts as unreadable, is set aside whole,
// and the load goes on from the defaults with a file of ordinary size.
TEST_F(SettingsStoreTest, FilesBeyondTheLimitsAreUnreadable) {
  const std::vector<HostileFileCase> cases = {
      {"arrays 100,000 deep", R"({"settings":)" + nested("[", "]", 100000) + "}"},
      {"objects 30,000 deep in another member",
       R"({"other":)" + nested(R"({"a":)", "}", 30000) + R"(,"settings":{}})"},
      {"17 MiB of blanks", R"({"settings":{})" + std::string(17u << 20, ' ') + "}"},
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    restart();
    plant_text(input.text);
    ::testing::internal::CaptureStderr();
    const AppSettings loaded = load_stored_settings(*app_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, build_default_settings());
    EXPECT_EQ(count_lines(log, "is unusable ("), 1) << log;
    const auto kept = kept_copies("unreadable");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(parlen_test::file_text(kept[0]), input.text);
    EXPECT_LT(std::filesystem::file_size(file()), 64u * 1024);
    EXPECT_EQ(stored(), settings_to_json_value(loaded));
  }
}

// Every unreadable file is kept, not only the latest, up to a few copies.
TEST_F(SettingsStoreTest, EachUnreadableFileIsKeptUpToAFew) {
  const size_t files = kKeptSettingsCopies + 2;
  for (size_t i = 0; i < files; ++i) {
    plant_text("{ broken " + std::to_string(i));
    restart();
    ::testing::internal::CaptureStderr();
    (void)load_stored_settings(*app_);
    (void)::testing::internal::GetCapturedStderr();
  }
  const auto kept = kept_copies("unreadable");
  ASSERT_EQ(kept.size(), kKeptSettingsCopies);
  // The newest survive.
  EXPECT_EQ(parlen_test::file_text(kept.back()), "{ broken " + std::to_string(files - 1));
  EXPECT_EQ(parlen_test::file_text(kept.front()), "{ broken " + std::to_string(files - kKeptSettingsCopies));
  for (const auto& copy : kept) {
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << copy;
  }
}

// One malformed key entry is dropped alone (the keys are salvaged entry by entry); the file as
// it was is kept first, so every stored value can still be recovered, and the log names the entry.
TEST_F(SettingsStoreTest, SalvageKeepsACopyBeforeDroppingStoredValues) {
  json settings = settings_to_json_value(build_default_settings());
  settings["post_process_api_keys"] = {{"openai", "sk-kept-1"}, {"groq", "sk-kept-2"}, {"anthropic", 42}};
  plant_settings(settings);
  const std::string before = parlen_test::file_text(file());
  ::testing::internal::CaptureStderr();
  const AppSettings loaded = load_stored_settings(*app_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto expected_keys = build_default_settings().post_process_api_keys;
  expected_keys["openai"] = "sk-kept-1";
  expected_keys["groq"] = "sk-kept-2";
  EXPECT_EQ(loaded.post_process_api_keys, expected_keys);
  EXPECT_EQ(count_lines(log,
                        "Settings reset to defaults: post_process_api_keys.anthropic; the earlier file is "
                        "kept as"),
            1)
      << log;
  const auto kept = kept_copies("salvaged");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(parlen_test::file_text(kept[0]), before);
  struct stat info {};
  ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(log.find("sk-kept"), std::string::npos) << log;

  // The repaired file needs no salvage: a later load keeps no further copy.
  restart();
  ::testing::internal::CaptureStderr();
  (void)load_stored_settings(*app_);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept_copies("salvaged").size(), 1u);
}

// A full disk, as the process's file-size limit of 0 gives it: every write fails from its
// first byte, as on a disk with no block left.
class FullDisk {
 public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = before_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit before_{};
  void (*previous_)(int) = nullptr;
};

// Starts on a full disk keep no empty copy of a file they would salvage, and the copies kept
// of earlier salvages stay: the rotation drops empty copies (an earlier version's) before it
// drops one that holds something.
TEST_F(SettingsStoreTest, AFullDiskLeavesNoEmptyCopyAndEvictsNoRealOne) {
  json settings = settings_to_json_value(build_default_settings());
  settings["log_level"] = "verbose";  // one stored value a load must reset
  plant_settings(settings);
  const std::string before = parlen_test::file_text(file());
  std::vector<std::filesystem::path> real;
  for (int i = 1; i <= static_cast<int>(kKeptSettingsCopies); ++i) {
    real.push_back(dir_ / ("settings_store.json.salvaged.2020010" + std::to_string(i) + "T000000.000Z"));
    std::ofstream(real.back()) << "an earlier salvage " << i;
  }
  for (const char* empty : {"settings_store.json.salvaged.20210101T000000.000Z",
                            "settings_store.json.salvaged.20210102T000000.000Z"})
    std::ofstream(dir_ / empty).flush();
  const auto copies = [&] { return kept_copies("salvaged"); };
  for (int start = 0; start < 3; ++start) {
    restart();
    FullDisk full;
    EXPECT_EQ(load_stored_settings(*app_).log_level, LogLevel::Debug);
  }
  EXPECT_EQ(copies().size(), kKeptSettingsCopies + 2) << "no copy was made on the full disk";
  EXPECT_EQ(parlen_test::file_text(file()), before);

  // Room again: the next start keeps its copy; the empty ones go first, then the oldest.
  restart();
  (void)load_stored_settings(*app_);
  const auto kept = copies();
  ASSERT_EQ(kept.size(), kKeptSettingsCopies);
  for (const auto& copy : kept) EXPECT_GT(std::filesystem::file_size(copy), 0u) << copy;
  EXPECT_EQ(parlen_test::file_text(kept.back()), before);
  EXPECT_FALSE(std::filesystem::exists(real.front()));
  for (size_t i = 1; i < real.size(); ++i) EXPECT_TRUE(std::filesystem::exists(real[i])) << real[i];
}

// A file that needs no repair is still made owner-only when it is read: it may hold keys.
TEST_F(SettingsStoreTest, ReadingTightensAnOpenFile) {
  plant_settings(settings_to_json_value(build_default_settings()));
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  restart();
  (void)load_stored_settings(*app_);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace parlen
