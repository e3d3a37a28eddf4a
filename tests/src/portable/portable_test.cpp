/*
 * Exercises check_portable_mode, which decides from a marker file and a Data folder beside the
 * executable whether the program keeps its files next to itself. The fixture gives each test a
 * scratch folder with a copy of the running program, a temporary stream for diagnostics and a
 * preset HF_HOME. The tests then compare the returned path, the diagnostics, the environment and
 * the files left on disk. HF_HOME belongs to the whole process, so it has to be set again before
 * each check that may change it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "src/portable/portable.h"
#include "tests/support/env_override.h"
#include "tests/support/file_text.h"
#include "tests/support/scratch_dir.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;

// Each case runs against a copy of this test program in a fresh temporary folder.
class PortableMode : public ::testing::Test {
 protected:
  // The preset HF_HOME differs from any path below the scratch folder, so a test can tell whether
  // the check replaced it or left it alone.
  void SetUp() override {
    dir_ = scratch_.path();
    executable_ = dir_ / "parlen";
    fs::copy_file("/proc/self/exe", executable_);
    diagnostics_ = std::tmpfile();
    hf_home_.emplace("HF_HOME", "/preset/hf");
  }
  // The stream comes from tmpfile, so closing it also deletes its file.
  void TearDown() override {
    std::fclose(diagnostics_);
    hf_home_.reset();
  }
  std::string diagnostics() { return parlen_test::stream_text(diagnostics_); }

  parlen_test::ScratchDir scratch_{"portable"};
  fs::path dir_, executable_;
  std::FILE* diagnostics_ = nullptr;
  std::optional<parlen_test::EnvOverride> hf_home_;
};

// What lies under the name Data before the check runs.
enum class DataEntry { None, Folder, File };

struct Case {
  const char* name;
  std::optional<std::string> marker;  // none: no marker file
  DataEntry data;
  bool portable;
  bool upgraded;  // the upgrade line was written and the marker now holds the magic text
};

// A marker that starts with the magic text, after leading blanks, turns portable mode on and
// creates Data if needed. Other content counts as legacy and needs an existing Data folder. An
// empty marker beside Data is therefore rewritten with the magic text, while an empty marker alone
// changes nothing.
TEST_F(PortableMode, MarkerCases) {
  const std::string magic(kPortableMarkerMagic);
  const Case cases[] = {
      {"no marker", std::nullopt, DataEntry::None, false, false},
      {"no marker beside a data folder", std::nullopt, DataEntry::Folder, false, false},
      {"legacy empty marker with data folder", "", DataEntry::Folder, true, true},
      {"legacy empty marker without data folder", "", DataEntry::None, false, false},
      {"magic with line end", magic + "\n", DataEntry::Folder, true, false},
      {"magic surrounded by blanks", "  \n\t" + magic + "  \n\n", DataEntry::Folder, true, false},
      {"magic followed by text", magic + " v2 -- keep me", DataEntry::Folder, true, false},
      {"magic without data folder creates it", magic, DataEntry::None, true, false},
      {"other letter case is legacy", "quiro portable mode", DataEntry::Folder, true, true},
      {"other letter case without data folder", "QUIRO PORTABLE MODE", DataEntry::None, false, false},
      {"not UTF-8 is legacy", "\xff\xfe", DataEntry::Folder, true, true},
      {"magic after a Unicode space", "\u00A0" + magic, DataEntry::Folder, true, false},
      // A file named Data cannot hold the data folder: portable mode stays off.
      {"legacy marker beside a file named Data", "", DataEntry::File, false, false},
      {"magic beside a file named Data", magic, DataEntry::File, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marker = dir_ / "portable";
    const fs::path data = dir_ / "Data";
    // The cases share one folder, so whatever the previous one left must go; remove_all takes a
    // file or a folder and accepts a missing path.
    fs::remove_all(marker);
    fs::remove_all(data);
    // Truncating does not move the stream's position. Without the rewind, the next output would
    // land at the old offset, after a run of zero bytes.
    std::rewind(diagnostics_);
    ASSERT_EQ(::ftruncate(::fileno(diagnostics_), 0), 0);
    ::setenv("HF_HOME", "/preset/hf", 1);
    // The temporary stream is destroyed at the end of the statement, so the marker is flushed and
    // closed before the check reads it.
    if (c.marker) std::ofstream(marker, std::ios::binary) << *c.marker;
    if (c.data == DataEntry::Folder) fs::create_directory(data);
    if (c.data == DataEntry::File) std::ofstream(data) << "not a folder";

    auto outcome = check_portable_mode(executable_, diagnostics_);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const std::string upgrade_line = "[portable] upgrading legacy empty marker to magic string\n";
    if (c.portable) {
      EXPECT_EQ(*outcome, data);
      EXPECT_TRUE(fs::is_directory(data));
      EXPECT_STREQ(std::getenv("HF_HOME"), (data / "huggingface").c_str());
      EXPECT_FALSE(fs::exists(data / "huggingface"));  // named, not created
      EXPECT_EQ(diagnostics(), (c.upgraded ? upgrade_line : "") + "[portable] data dir: " + data.string() +
                                   "\n[portable] Hugging Face home: " + (data / "huggingface").string() +
                                   "\n");
    } else {
      EXPECT_EQ(*outcome, std::nullopt);
      EXPECT_EQ(diagnostics(), "");
      EXPECT_STREQ(std::getenv("HF_HOME"), "/preset/hf");
      EXPECT_EQ(fs::exists(data), c.data != DataEntry::None);  // no folder created
    }
    // Only an upgrade may touch the marker: one holding the magic text plus blanks or a note must
    // keep every byte.
    if (c.marker)
      EXPECT_EQ(parlen_test::file_text(marker), c.upgraded ? magic : *c.marker);
    else
      EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(PortableMode, NoExecutablePathOrNoParentMeansOff) {
  auto none = check_portable_mode(std::nullopt, diagnostics_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  // A bare file name has an empty parent path, so there is no folder in which to look for a
  // marker.
  auto bare = check_portable_mode(fs::path("parlen"), diagnostics_);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, std::nullopt);
  EXPECT_EQ(diagnostics(), "");
}

TEST_F(PortableMode, ReadOnlyFolderWithoutDataMeansOffSilently) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
  std::ofstream(dir_ / "portable") << kPortableMarkerMagic;
  // Without write permission the Data folder cannot be created, although the marker can still be
  // read.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto outcome = check_portable_mode(executable_, diagnostics_);
  // Write permission comes back before the assertions, because a failing ASSERT leaves the test at
  // once and the folder's content could then not be deleted.
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(diagnostics(), "");
}

TEST_F(PortableMode, CellIsEmptyUntilTheCheckRuns) {
  // This test program never runs init_portable_mode: readers see portable mode off.
  EXPECT_EQ(portable_data_dir(), std::nullopt);
  EXPECT_FALSE(is_portable());
}

}  // namespace
}  // namespace parlen
