/*
 * Checks the log file on a real folder: who may read it, when it restarts and how it is opened.
 * The limit cases fill the file to a chosen size before opening it, so a single write lands just
 * below or just above the limit. Each test works in its own scratch folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/utils/log_file.h"
#include "tests/support/file_text.h"
#include "tests/support/scratch_dir.h"

namespace parlen::log {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  parlen_test::ScratchDir scratch_{"logfile"};
  const fs::path dir_ = scratch_.path();
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type bits and keeps only the permissions.
  return info.st_mode & 0777;
}

// The log can hold what the user dictated: its folder and file are owner-only, whatever
// the umask or an older version left behind.
TEST_F(LogFileTest, LogAndFolderAreOwnerOnly) {
  struct Case {
    std::string name;
    bool existing;
  };
  for (const Case& c : {Case{"fresh", false}, Case{"left-open", true}}) {
    const fs::path folder = dir_ / c.name / "logs";
    const fs::path path = folder / "parlen.log";
    if (c.existing) {
      fs::create_directories(folder);
      std::ofstream(path) << "old line\n";
      // Set explicitly, since the modes given at creation depend on the umask.
      fs::permissions(folder, fs::perms(0755));
      fs::permissions(path, fs::perms(0644));
    }
    // Under this umask a plain create would give 0755 and 0644, so the owner-only modes must come
    // from LogFile. The umask belongs to the whole process and is put back before any assertion
    // can leave the test.
    const mode_t old_mask = ::umask(022);
    auto file = LogFile::open(path);
    ::umask(old_mask);
    ASSERT_TRUE(file) << file.error();
    file.value()->write("line\n");
    EXPECT_EQ(mode_of(folder), 0700u) << c.name;
    EXPECT_EQ(mode_of(path), 0600u) << c.name;
  }
}

TEST_F(LogFileTest, RestartsEmptyBeforeALineThatWouldPassTheLimit) {
  const fs::path path = dir_ / "logs" / "parlen.log";
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(499'990, 'x');

  auto file = LogFile::open(path);
  ASSERT_TRUE(file.ok()) << file.error();
  const std::string line = std::string(19, 'y') + "\n";  // 20 bytes: 500,010 > 500,000
  (*file)->write(line);
  // The file holds the new line alone: the old content is dropped before the write, and the line
  // is not split.
  EXPECT_EQ(parlen_test::file_text(path), line);
}

// The limit itself is allowed: 499,980 + 20 = 500,000 is appended, and the next single byte would
// make 500,001, so the file restarts with it.
TEST_F(LogFileTest, ALineThatJustFitsIsAppended) {
  const fs::path path = dir_ / "parlen.log";
  std::ofstream(path, std::ios::binary) << std::string(499'980, 'x');
  auto file = LogFile::open(path);
  ASSERT_TRUE(file.ok());
  (*file)->write(std::string(20, 'y'));  // exactly 500,000
  EXPECT_EQ(fs::file_size(path), 500'000u);
  (*file)->write("z");
  EXPECT_EQ(parlen_test::file_text(path), "z");
}

// 25 bytes exceed the limit of 10, but restarting an empty file would gain no room, so the line is
// written whole.
TEST_F(LogFileTest, AnEmptyFileNeverRestartsHoweverLongTheLine) {
  auto file = LogFile::open(dir_ / "parlen.log", /*max_bytes=*/10);
  ASSERT_TRUE(file.ok());
  (*file)->write(std::string(25, 'a'));
  EXPECT_EQ(fs::file_size(dir_ / "parlen.log"), 25u);
}

TEST_F(LogFileTest, CreatesTheFolderAndAppends) {
  const fs::path path = dir_ / "a" / "b" / "parlen.log";
  {
    // The inner scope destroys the first LogFile before the path is opened again, as between two
    // runs of the program. Opening must then keep the existing line.
    auto file = LogFile::open(path);
    ASSERT_TRUE(file.ok());
    (*file)->write("one\n");
  }
  auto again = LogFile::open(path);
  ASSERT_TRUE(again.ok());
  (*again)->write("two\n");
  EXPECT_EQ(parlen_test::file_text(path), "one\ntwo\n");
}

TEST_F(LogFileTest, UnusableFolderIsAnErrorNamingThePath) {
  // A regular file stands where the log's folder would have to be, so the folder cannot be
  // created, whatever the user's rights.
  std::ofstream(dir_ / "file").close();
  auto file = LogFile::open(dir_ / "file" / "parlen.log");
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().find((dir_ / "file").string()), std::string::npos) << file.error();
}

}  // namespace
}  // namespace parlen::log
