/*
 * Saves float samples with save_wav_file and reads the file back as raw bytes, so header, sample
 * conversion and permissions are checked without relying on a WAV reader. Each test works in a
 * folder named after the process, made before it and removed after it. The last test checks that
 * ensure_private_folder narrows the mode of a folder that already exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "src/audio_toolkit/audio/utils.h"

namespace parlen::audio {
namespace {

class WavWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("parlen_wav_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<uint8_t> read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Joins four little-endian bytes; at + 3 must lie inside the vector. The top byte is widened to
  // unsigned first, since shifting a value of 0x80 or more by 24 would not fit a signed int.
  static uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
  }
  std::filesystem::path dir_;
};

TEST_F(WavWriter, HeaderIsByteExact) {
  const auto path = dir_ / "a.wav";
  ASSERT_TRUE(save_wav_file(path, std::vector<float>(20000, 0.25f)).ok());
  const auto bytes = read(path);
  ASSERT_EQ(bytes.size(), 40044u);
  // Low byte first: 0x9C64 is 40036 (36 + 40000), 0x3E80 the rate 16000, 0x7D00 the 32000 bytes
  // per second, and 0x9C40 the 40000 data bytes of 20000 samples.
  const uint8_t expected[44] = {'R', 'I', 'F',  'F',  0x64, 0x9C, 0,    0,    'W',  'A', 'V',
                                'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    1,   0,
                                1,   0,   0x80, 0x3E, 0,    0,    0x00, 0x7D, 0,    0,   2,
                                0,   16,  0,    'd',  'a',  't',  'a',  0x40, 0x9C, 0,   0};
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), bytes.begin()));
  EXPECT_EQ(u32(bytes, 4), 40036u);
  EXPECT_EQ(u32(bytes, 40), 40000u);
}

TEST_F(WavWriter, SampleConversion) {
  struct Case {
    float in;
    int16_t out;
  };
  // Scaling is by 32767 and cuts toward zero: 0.5 gives 16383.5, stored as 16383. Out-of-range
  // input is clamped, so -3 reaches -32768 although -1 stops at -32767, and NaN becomes silence.
  const Case cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383},
                        {2.0f, 32767}, {-3.0f, -32768}, {NAN, 0},      {0.0f, 0}};
  std::vector<float> samples;
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
    samples.push_back(c.in);
  }
  const auto path = dir_ / "b.wav";
  ASSERT_TRUE(save_wav_file(path, samples).ok());
  const auto bytes = read(path);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(int16_t(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8), cases[i].out);
}

TEST_F(WavWriter, EmptyReplacesAndIsPrivate) {
  const auto path = dir_ / "c.wav";
  { std::ofstream(path) << std::string(100000, 'x'); }
  ::chmod(path.c_str(), 0644);
  // The old file is longer and readable by others, so 44 bytes and mode 0600 show that both its
  // content and its permissions were replaced.
  ASSERT_TRUE(save_wav_file(path, {}).ok());
  const auto bytes = read(path);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(u32(bytes, 4), 36u);
  EXPECT_EQ(u32(bytes, 40), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WavWriter, MissingFolderFailsWithThePath) {
  // The parent folder does not exist and saving does not create it; the error has to name the full
  // target.
  auto result = save_wav_file(dir_ / "missing" / "d.wav", {0.1f});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("missing/d.wav"), std::string::npos);
}

TEST_F(WavWriter, PrivateFolder) {
  const auto folder = dir_ / "recordings";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(ensure_private_folder(folder).ok());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace parlen::audio
