// Runs the real parlen executable in headless mode on tiny generated models of the
// audio-language families, dropped into a private models folder.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/speech/models/canary_qwen/canary_qwen_fixture.h"
#include "tests/speech/models/funasr_nano/funasr_nano_fixture.h"
#include "tests/speech/models/moss/moss_fixture.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// 16 kHz mono 16-bit PCM.
bool write_wav16(const std::string& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  // Writes the low byte first, as WAV requires: 16000 is 0x3E80 and goes out as 80 3E 00 00.
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own eight-byte header, so 36 covers "WAVE" (4), the format chunk
  // (24) and the data chunk's header (8). With 24000 samples the data is 48000 bytes and this
  // field is 48036.
  put(36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  // Bytes per second: 16000 samples of 2 bytes each.
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  out.write("data", 4);
  put(data_bytes, 4);
  for (float v : samples) {
    // Without the clamp, a sample of 1.5 would scale to about 49150, beyond what int16_t can hold.
    const float c = std::clamp(v, -1.0f, 1.0f);
    put(static_cast<uint16_t>(static_cast<int16_t>(c * 32767.0f)), 2);
  }
  return static_cast<bool>(out);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HeadlessAudioLmTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since the models and the recording are only read afterwards. The
  // random suffix keeps simultaneous runs in separate folders.
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() /
                         ("parlen_audio_lm_" + std::to_string(std::random_device{}())));
    fs::create_directories(models());
    fs::create_directories(*root_ / "home");
    ASSERT_TRUE(canary_qwen_test::write_gguf(canary_qwen_test::TinyCanaryQwen{},
                                             (models() / "tiny-canary-qwen.gguf").string()));
    ASSERT_TRUE(moss_test::write_gguf(moss_test::TinyMoss{}, (models() / "tiny-moss.gguf").string()));
    ASSERT_TRUE(funasr_nano_test::write_gguf(funasr_nano_test::TinyFunAsrNano{},
                                             (models() / "tiny-funasr-nano.gguf").string()));
    ASSERT_TRUE(write_wav16((*root_ / "speech.wav").string(), canary_qwen_test::test_audio(1.5)));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  // Has to lie below the folder that run() passes as XDG_DATA_HOME, or the executable would not
  // find the models.
  static fs::path models() { return *root_ / "xdg" / "com.parlen.desktop" / "models"; }

  // Starts the executable with an emptied environment, so the user's own settings cannot leak in.
  // The arguments go to the shell as they are, so the caller must quote paths. Returns stdout
  // followed by stderr, and sets status to -1 if the command did not exit normally.
  static std::string run(const std::string& arguments, int& status) {
    const fs::path out = *root_ / "stdout.txt";
    const fs::path err = *root_ / "stderr.txt";
    const std::string command = "env -i PATH=/usr/bin:/bin HOME=" + quoted((*root_ / "home").string()) +
                                " XDG_DATA_HOME=" + quoted((*root_ / "xdg").string()) +
                                " HF_HOME=" + quoted((*root_ / "hf").string()) + " " + quoted(PARLEN_BINARY) +
                                " " + arguments + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    const int raw = std::system(command.c_str());
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return slurp(out) + slurp(err);
  }

  static fs::path* root_;
};

fs::path* HeadlessAudioLmTest::root_ = nullptr;

TEST_F(HeadlessAudioLmTest, ListsAndTranscribesEveryFamily) {
  int status = -1;
  const std::string listed = run("--list-models", status);
  ASSERT_EQ(status, 0) << listed;
  struct Case {
    const char* id;
    const char* text;
  };
  for (const Case& c : {Case{"tiny-canary-qwen", "the cat sat"}, Case{"tiny-moss", "Hello. Hi."},
                        Case{"tiny-funasr-nano", "the cat sat"}}) {
    // A model is listed under its file name without .gguf, after a check mark and two spaces.
    EXPECT_NE(listed.find(std::string("\xE2\x9C\x93  ") + c.id), std::string::npos) << listed;
    const std::string out =
        run("--transcribe-file " + quoted((*root_ / "speech.wav").string()) + " --model " + c.id, status);
    ASSERT_EQ(status, 0) << out;
    // The newlines on both sides make the transcript fill its whole line, so extra words would
    // fail the test.
    EXPECT_NE(out.find(std::string("\ntext: ") + c.text + "\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace parlen::testing
