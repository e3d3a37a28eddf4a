#pragma once
// WAV files written by the tests themselves: any rate, channel count and sample encoding.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace parlen::testing {

inline void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The fields of a fmt chunk every format tag starts with: the tag, the channel count, the
// sample rate, the byte rate and block size they imply, and the bits per sample.
inline void put_format_fields(std::string& out, uint16_t format, uint16_t channels, uint32_t rate,
                              uint16_t bits) {
  const uint32_t block = channels * (bits / 8);
  put_le(out, format, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * block, 4);
  put_le(out, block, 2);
  put_le(out, bits, 2);
}

// A canonical RIFF/WAVE file; `format` 1 is integer PCM, 3 IEEE float. The data chunk holds
// `frames` frames of silence (or a tone for 16-bit PCM).
inline void write_wav(const std::filesystem::path& path, uint32_t rate, uint16_t channels, uint16_t bits,
                      uint16_t format, uint32_t frames) {
  std::string data;
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint16_t c = 0; c < channels; ++c) {
      if (format == 1 && bits == 16) {
        const auto sample = static_cast<int16_t>((i / 20) % 2 ? 8000 : -8000);  // 400 Hz square at 16 kHz
        put_le(data, static_cast<uint16_t>(sample), 2);
      } else {
        data.append(bits / 8, '\0');
      }
    }
  }
  std::string out = "RIFF";
  put_le(out, 36 + static_cast<uint32_t>(data.size()), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_format_fields(out, format, channels, rate, bits);
  out += "data";
  put_le(out, static_cast<uint32_t>(data.size()), 4);
  out += data;
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace parlen::testing
