#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/utils/log_file.h"

namespace parlen::log {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/parlen-logfile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(LogFileTest, RestartsEmptyBeforeALineThatWouldPassTheLimit) {
  const fs::path path = dir_ / "logs" / "parlen.log";
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(499'990, 'x');

  auto file = LogFile::open(path);
  ASSERT_TRUE(file.ok()) << file.error();
  const std::string line = std::string(19, 'y') + "\n";  // 20 bytes: 500,010 > 500,000
  (*file)->write(line);
  EXPECT_EQ(read(path), line);
}

TEST_F(LogFileTest, ALineThatJustFitsIsAppended) {
  const fs::path path = dir_ / "parlen.log";
  std::ofstream(path, std::ios::binary) << std::string(499'980, 'x');
  auto file = LogFile::open(path);
  ASSERT_TRUE(file.ok());
  (*file)->write(std::string(20, 'y'));  // exactly 500,000
  EXPECT_EQ(fs::file_size(path), 500'000u);
  (*file)->write("z");
  EXPECT_EQ(read(path), "z");
}

TEST_F(LogFileTest, AnEmptyFileNeverRestartsHoweverLongTheLine) {
  auto file = LogFile::open(dir_ / "parlen.log", /*max_bytes=*/10);
  ASSERT_TRUE(file.ok());
  (*file)->write(std::string(25, 'a'));
  EXPECT_EQ(fs::file_size(dir_ / "parlen.log"), 25u);
}

TEST_F(LogFileTest, CreatesTheFolderAndAppends) {
  const fs::path path = dir_ / "a" / "b" / "parlen.log";
  {
    auto file = LogFile::open(path);
    ASSERT_TRUE(file.ok());
    (*file)->write("one\n");
  }
  auto again = LogFile::open(path);
  ASSERT_TRUE(again.ok());
  (*again)->write("two\n");
  EXPECT_EQ(read(path), "one\ntwo\n");
}

TEST_F(LogFileTest, UnusableFolderIsAnErrorNamingThePath) {
  std::ofstream(dir_ / "file").close();
  auto file = LogFile::open(dir_ / "file" / "parlen.log");
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().find((dir_ / "file").string()), std::string::npos) << file.error();
}

}  // namespace
}  // namespace parlen::log
