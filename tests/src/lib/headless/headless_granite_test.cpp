// Runs the real parlen executable in headless mode on a tiny generated granite model dropped
// into a private models folder: listed, then transcribed end to end.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tests/speech/models/granite/granite_fixture.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

// Makes one shell word of the text: each inner quote becomes the four characters '\'' and
// everything else stays as it is.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes mono 16-bit PCM at 16 kHz behind a 44-byte header. Returns false if the file could not be
// opened or a write failed.
bool write_wav16(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream f(path, std::ios::binary);
  // Shifting out the bytes, lowest first, gives the little-endian order WAV needs on any host:
  // 16000 is written as 80 3E 00 00.
  auto u32 = [&](uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    f.write(b, 4);
  };
  auto u16 = [&](uint16_t v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    f.write(b, 2);
  };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8 for
  // the data header make 36. One second of audio has 32000 data bytes, so 32036 goes here.
  u32(36 + data_bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  // Bytes per second: 16000 samples of 2 bytes. It has to change together with the rate, the
  // channels or the sample width.
  u32(32000);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data_bytes);
  for (float v : samples) {
    // Converting a float beyond the int16_t range is undefined, so louder samples are clipped
    // first.
    const float c = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    // The step through int16_t keeps the bit pattern of negative samples, as a negative float
    // can't be converted straight to unsigned. Fractions are cut off: 0.5 becomes 16383.
    u16(static_cast<uint16_t>(static_cast<int16_t>(c * 32767.0f)));
  }
  return static_cast<bool>(f);
}

class HeadlessGraniteTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, with the model and recording written before its body runs.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("parlen_granite_" + std::to_string(std::random_device{}()));
    fs::create_directories(models());
    fs::create_directories(root_ / "home");
    ASSERT_TRUE(
        granite_test::write_gguf(granite_test::TinyGranite{}, (models() / "tiny-granite.gguf").string()));
    ASSERT_TRUE(write_wav16(root_ / "speech.wav", granite_test::test_audio(1.5)));
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path models() const { return root_ / "xdg" / "com.parlen.desktop" / "models"; }

  std::string run(const std::string& arguments, int& status) const {
    const fs::path out = root_ / "stdout.txt";
    const fs::path err = root_ / "stderr.txt";
    const std::string command = "env -i PATH=/usr/bin:/bin HOME=" + quoted((root_ / "home").string()) +
                                " XDG_DATA_HOME=" + quoted((root_ / "xdg").string()) +
                                " HF_HOME=" + quoted((root_ / "hf").string()) + " " + quoted(PARLEN_BINARY) +
                                " " + arguments + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    const int raw = std::system(command.c_str());
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return slurp(out) + slurp(err);
  }

  fs::path root_;
};

TEST_F(HeadlessGraniteTest, ListsAndTranscribesTheModel) {
  int status = -1;
  const std::string listed = run("--list-models", status);
  ASSERT_EQ(status, 0) << listed;
  EXPECT_NE(listed.find("\xE2\x9C\x93  tiny-granite"), std::string::npos) << listed;
  const std::string out =
      run("--transcribe-file " + quoted((root_ / "speech.wav").string()) + " --model tiny-granite", status);
  ASSERT_EQ(status, 0) << out;
  // Standard error follows standard output in this string, so the text would match in either.
  EXPECT_NE(out.find("text: hello world\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace parlen::testing
