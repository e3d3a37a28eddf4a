/*
 * Writes a 44-byte header and then the samples, splitting each number into bytes so that the file
 * is little-endian on any host.
 */
#include "tests/speech/kit/wav_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace speech_test {

bool write_wav16(const std::string& path, const std::vector<float>& samples) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  auto u32 = [&](uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
  };
  auto u16 = [&](uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    std::fwrite(b, 1, 2, f);
  };
  std::fwrite("RIFF", 1, 4, f);
  // Counts the bytes after this field: two samples give 36 + 4 = 40.
  u32(36 + data_bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  std::fwrite("data", 1, 4, f);
  u32(data_bytes);
  // Clamping first keeps the product within int16_t. The cast truncates toward zero, so 0.5
  // becomes 16383 and -1 becomes -32767.
  for (float v : samples)
    u16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
  return std::fclose(f) == 0;
}

}  // namespace speech_test
