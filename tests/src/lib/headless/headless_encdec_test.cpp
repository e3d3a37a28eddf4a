// Runs the real parlen executable in headless mode on tiny generated models of the
// attention encoder-decoder families, dropped into a private models folder.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tests/speech/models/canary/canary_fixture.h"
#include "tests/speech/models/cohere/cohere_fixture.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

// Single quotes keep the shell from reading anything inside. A quote in the text closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HeadlessEncDecTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one set of models and one recording. The random
  // suffix keeps runs at the same time in separate folders.
  static void SetUpTestSuite() {
    root_ =
        new fs::path(fs::temp_directory_path() / ("parlen_encdec_" + std::to_string(std::random_device{}())));
    fs::create_directories(models());
    fs::create_directories(*root_ / "home");
    ASSERT_TRUE(canary_test::write_gguf(canary_test::TinyCanary{}, (models() / "tiny-canary.gguf").string()));
    ASSERT_TRUE(cohere_test::write_gguf(cohere_test::TinyCohere{}, (models() / "tiny-cohere.gguf").string()));
    ASSERT_TRUE(canary_test::write_wav16((*root_ / "speech.wav").string(), canary_test::test_audio(1.5)));
  }
  static void TearDownTestSuite() {
    // Uses the path that root_ points to, so it has to come before the delete.
    fs::remove_all(*root_);
    delete root_;
  }

  // Lies below the XDG_DATA_HOME that run() passes; the two must agree or the executable finds no
  // models here.
  static fs::path models() { return *root_ / "xdg" / "com.parlen.desktop" / "models"; }

  // The shell splits arguments into words, so callers quote any path in it themselves. Returns
  // standard output followed by standard error; both files are overwritten by the next run.
  static std::string run(const std::string& arguments, int& status) {
    const fs::path out = *root_ / "stdout.txt";
    const fs::path err = *root_ / "stderr.txt";
    const std::string command = "env -i PATH=/usr/bin:/bin HOME=" + quoted((*root_ / "home").string()) +
                                " XDG_DATA_HOME=" + quoted((*root_ / "xdg").string()) +
                                " HF_HOME=" + quoted((*root_ / "hf").string()) + " " + quoted(PARLEN_BINARY) +
                                " " + arguments + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    const int raw = std::system(command.c_str());
    // The raw value is a wait status, not an exit code; -1 stands for a shell that did not exit
    // normally.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return slurp(out) + slurp(err);
  }

  static fs::path* root_;
};

fs::path* HeadlessEncDecTest::root_ = nullptr;

TEST_F(HeadlessEncDecTest, ListsAndTranscribesEveryFamily) {
  int status = -1;
  const std::string listed = run("--list-models", status);
  ASSERT_EQ(status, 0) << listed;
  struct Case {
    const char* id;
    const char* text;
  };
  for (const Case& c : {Case{"tiny-canary", "the cat sat"}, Case{"tiny-cohere", "the cat sat"}}) {
    EXPECT_NE(listed.find(std::string("\xE2\x9C\x93  ") + c.id), std::string::npos) << listed;
    const std::string out =
        run("--transcribe-file " + quoted((*root_ / "speech.wav").string()) + " --model " + c.id, status);
    ASSERT_EQ(status, 0) << out;
    // The newlines at both ends make this match a whole line, so extra words before or after the
    // transcript fail the test.
    EXPECT_NE(out.find(std::string("\ntext: ") + c.text + "\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace parlen::testing
