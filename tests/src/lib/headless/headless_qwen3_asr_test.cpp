// Runs the real parlen executable in headless mode on a tiny generated qwen3_asr model dropped
// into a private models folder: listed, then transcribed end to end.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/qwen3_asr/qwen3_asr_fixture.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

// Wrapping in single quotes stops the shell from expanding the text. A quote inside closes the
// word, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. Empty text still
// yields one (empty) word.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Copies the stream buffer in one go, bytes unchanged; a file that cannot be opened reads as an
// empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_wav16(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream f(path, std::ios::binary);
  // Shifting fixes the little-endian order WAV asks for, whatever the host's own order: 16000
  // (0x3E80) is written as 80 3E 00 00.
  auto u32 = [&](uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    f.write(b, 4);
  };
  auto u16 = [&](uint16_t v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    f.write(b, 2);
  };
  // Two bytes per sample: 24000 samples make 48000 data bytes, and the RIFF size below becomes
  // 48036.
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of fmt chunk and 8 of
  // data header make the 36.
  u32(36 + data_bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  // Format tag 1 is integer PCM; the 1 after it is the channel count.
  u16(1);
  u16(1);
  u32(16000);
  // Byte rate and block size must agree with the other fields: 1 channel * 2 bytes = 2 per frame,
  // times 16000 = 32000.
  u32(32000);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data_bytes);
  for (float v : samples) {
    // Clamped first, because a value beyond full scale would not fit 16 bits: 1.5 becomes 1.0 and
    // is stored as 32767, -1.0 as -32767.
    const float c = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    u16(static_cast<uint16_t>(static_cast<int16_t>(c * 32767.0f)));
  }
  return static_cast<bool>(f);
}

class HeadlessQwenAsrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs that share the temporary folder apart.
    root_ = fs::temp_directory_path() / ("parlen_qwen3_asr_" + std::to_string(std::random_device{}()));
    fs::create_directories(models());
    fs::create_directories(root_ / "home");
    // The file name without its extension is the id the test passes to --model.
    ASSERT_TRUE(qwen3_asr_test::write_gguf(qwen3_asr_test::TinyQwenAsr{},
                                           (models() / "tiny-qwen3-asr.gguf").string()));
    ASSERT_TRUE(write_wav16(root_ / "speech.wav", qwen3_asr_test::test_audio(1.5)));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Has to stay under the "xdg" folder that run() hands over as XDG_DATA_HOME.
  fs::path models() const { return root_ / "xdg" / "com.parlen.desktop" / "models"; }

  std::string run(const std::string& arguments, int& status) const {
    const fs::path out = root_ / "stdout.txt";
    const fs::path err = root_ / "stderr.txt";
    // env -i drops the caller's environment, so settings and models of the user's own stay out.
    // `arguments` goes in unquoted because it holds several words; the caller quotes its paths.
    const std::string command = "env -i PATH=/usr/bin:/bin HOME=" + quoted((root_ / "home").string()) +
                                " XDG_DATA_HOME=" + quoted((root_ / "xdg").string()) +
                                " HF_HOME=" + quoted((root_ / "hf").string()) + " " + quoted(PARLEN_BINARY) +
                                " " + arguments + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, which must be unpacked before it compares with an exit
    // code.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return slurp(out) + slurp(err);
  }

  fs::path root_;
};

TEST_F(HeadlessQwenAsrTest, ListsAndTranscribesTheModel) {
  int status = -1;
  const std::string listed = run("--list-models", status);
  ASSERT_EQ(status, 0) << listed;
  EXPECT_NE(listed.find("\xE2\x9C\x93  tiny-qwen3-asr"), std::string::npos) << listed;
  const std::string out =
      run("--transcribe-file " + quoted((root_ / "speech.wav").string()) + " --model tiny-qwen3-asr", status);
  ASSERT_EQ(status, 0) << out;
  // The newlines at both ends pin the whole line, so extra words in the transcript fail the test.
  EXPECT_NE(out.find("\ntext: the cat sat\n"), std::string::npos) << out;
}

// A crafted file used to abort the whole program inside the graph library (a NaN norm epsilon,
// an audio token outside the vocabulary); now its load fails with the key named, and the run
// ends with the status of a model that fails to load.
TEST_F(HeadlessQwenAsrTest, ACraftedFileFailsToLoadWithTheKeyNamed) {
  struct Case {
    const char* name;
    std::function<void(speech_test::GgufFixture&)> edit;
    const char* message;
  };
  // 0x7FFFFFFF is the 2147483647 of the second message.
  const Case cases[] = {
      {"nan_epsilon",
       [](speech_test::GgufFixture& g) { g.set_f32("stt.qwen3_asr.decoder.rms_norm_eps", std::nanf("")); },
       "qwen3_asr: stt.qwen3_asr.decoder.rms_norm_eps = nan out of range [0, 1]"},
      {"audio_token_beyond_the_vocabulary",
       [](speech_test::GgufFixture& g) { g.set_u32("stt.qwen3_asr.audio_token_id", 0x7FFFFFFFu); },
       "qwen3_asr: stt.qwen3_asr.audio_token_id = 2147483647 out of range [0, 16777216]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write to the same file name, so the second replaces the first model.
    ASSERT_TRUE(qwen3_asr_test::write_gguf(qwen3_asr_test::TinyQwenAsr{},
                                           (models() / "crafted-qwen3-asr.gguf").string(), c.edit));
    int status = -1;
    const std::string out =
        run("--transcribe-file " + quoted((root_ / "speech.wav").string()) + " --model crafted-qwen3-asr",
            status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace parlen::testing
