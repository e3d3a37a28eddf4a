/*
 * Builds small WAVE files in memory, writes them to a temporary folder and checks what
 * read_wav_samples makes of them: exact floats for PCM input, or a telling part of the error text
 * for input it refuses. The damaged and doubled files are cut from wav_bytes output at fixed
 * offsets, so a change to its chunk layout must be carried over to those offsets.
 */
#include "src/audio_toolkit/audio/wav_reader.h"
#include "tests/src/lib/headless/wav_test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace parlen {
namespace {

namespace fs = std::filesystem;

using testing::put_le;

// A WAVE file with the given fmt fields and raw data bytes; `extra_chunk` goes before data.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint16_t bits, const std::string& data,
                      bool extra_chunk = false) {
  // The body starts at WAVE because the RIFF size counts from there; its length can then go into
  // the header as it is.
  std::string body = "WAVE";
  body += "fmt ";
  put_le(body, 16, 4);
  put_le(body, tag, 2);
  put_le(body, channels, 2);
  put_le(body, 16000, 4);
  // Bits round up to whole bytes per sample: 24 bits give 31 / 8 = 3, and 16-bit stereo gives an
  // align of 4.
  const uint16_t align = static_cast<uint16_t>(channels * ((bits + 7) / 8));
  put_le(body, 16000u * align, 4);
  put_le(body, align, 2);
  put_le(body, bits, 2);
  if (extra_chunk) {
    body += "LIST";
    // The stored size leaves out the pad byte, so a reader has to skip four bytes, not three, to
    // land on the data chunk.
    put_le(body, 3, 4);
    body += "abc";
    body += '\0';  // pad byte of an odd-sized chunk
  }
  body += "data";
  put_le(body, static_cast<uint32_t>(data.size()), 4);
  body += data;
  std::string file = "RIFF";
  put_le(file, static_cast<uint32_t>(body.size()), 4);
  return file + body;
}

// 16-bit samples after two formats, the second saying 8-bit: whichever one were taken, the
// header check of the transcription takes the other.
std::string two_formats() {
  const std::string one = wav_bytes(1, 1, 16, std::string(64, '\x10'));
  // Bytes 0 to 11 are the RIFF header and WAVE, and the fmt chunk takes the next 24, so the second
  // one goes in at 36, just before data.
  const std::string second_fmt = wav_bytes(1, 1, 8, "").substr(12, 24);
  std::string file = one.substr(0, 36) + second_fmt + one.substr(36);
  // The splice adds 24 bytes, so the RIFF size is rewritten from 100 to 124, low byte first.
  const uint32_t riff = static_cast<uint32_t>(file.size() - 8);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
  return file;
}

class WavReader : public ::testing::Test {
 protected:
  fs::path write(const std::string& bytes) {
    const fs::path p = dir / ("f" + std::to_string(counter++) + ".wav");
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is handed to the reader.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder,
    // which TearDown deletes whole.
    dir = fs::temp_directory_path() / ("parlen-wav-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  int counter = 0;
};

TEST_F(WavReader, Reads16BitSamplesScaledBy32767) {
  std::string data;
  for (int16_t v : {0, 32767, -32768, 16384}) put_le(data, static_cast<uint16_t>(v), 2);
  Result<std::vector<float>> r = read_wav_samples(write(wav_bytes(1, 1, 16, data, true)));
  ASSERT_TRUE(r.ok()) << r.error();
  // Dividing by 32767 takes -32768 slightly below -1, and the result is not clamped.
  EXPECT_EQ(*r, (std::vector<float>{0.0f, 1.0f, -32768.0f / 32767.0f, 16384.0f / 32767.0f}));
}

TEST_F(WavReader, StereoIsInterleavedAnd8BitIsCentred) {
  // The explicit length is needed because the bytes contain zeros, at which a plain C string would
  // end.
  Result<std::vector<float>> stereo =
      read_wav_samples(write(wav_bytes(1, 2, 16, std::string("\x01\x00\x02\x00", 4))));
  ASSERT_TRUE(stereo.ok());
  EXPECT_EQ(*stereo, (std::vector<float>{1 / 32767.0f, 2 / 32767.0f}));
  Result<std::vector<float>> eight =
      read_wav_samples(write(wav_bytes(1, 1, 8, std::string("\x80\xff\x00", 3))));
  ASSERT_TRUE(eight.ok());
  // Bytes are unsigned around 128, so 0xff becomes 127 and 0x00 becomes -128. The divisor stays
  // 32767, which puts 8-bit full scale near 0.0039.
  EXPECT_EQ(*eight, (std::vector<float>{0.0f, 127 / 32767.0f, -128 / 32767.0f}));
}

TEST_F(WavReader, EmptyDataGivesNoSamples) {
  Result<std::vector<float>> r = read_wav_samples(write(wav_bytes(1, 1, 16, "")));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST_F(WavReader, Refusals) {
  // Cutting at 20 leaves the fmt chunk's header but none of the 16 bytes it announces.
  const std::pair<std::string, const char*> cases[] = {
      {wav_bytes(3, 1, 32, std::string(8, '\0')), "floating-point"},
      {wav_bytes(1, 1, 24, std::string(6, '\0')), "24 bits"},
      {"RIFF\x04\0\0\0WAVX", "no RIFF/WAVE header"},
      {"", "no RIFF/WAVE header"},
      {wav_bytes(1, 1, 16, "").substr(0, 20), "truncated"},
      {two_formats(), "more than one fmt chunk"},
  };
  for (const auto& [bytes, reason] : cases) {
    Result<std::vector<float>> r = read_wav_samples(write(bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(reason), std::string::npos) << r.error();
  }
  Result<std::vector<float>> missing = read_wav_samples(dir / "missing.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing.wav"), std::string::npos);
}

}  // namespace
}  // namespace parlen
