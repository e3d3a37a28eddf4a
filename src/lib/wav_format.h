#pragma once
// The format header of a RIFF/WAVE file, read without its samples, so that the headless
// transcription can refuse a file that is not 16 kHz mono 16-bit integer PCM up front.

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace parlen {

struct WavFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  bool is_float = false;  // IEEE float samples; otherwise integer PCM
};

// Opens the file and reads its chunk headers up to the "data" chunk: the format of its one
// "fmt " chunk (a second one before the samples is refused, as the sample reader refuses it).
// The error is the reason only (the caller names the file).
Result<WavFormat> read_wav_format(const std::filesystem::path& path);

}  // namespace parlen
