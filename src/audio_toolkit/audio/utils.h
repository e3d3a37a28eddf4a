#pragma once
// Recording files: 16-bit PCM, mono, 16 kHz, canonical 44-byte RIFF/WAVE header.

#include <filesystem>
#include <vector>

#include "base/result.h"

namespace parlen::audio {

// Writes `samples` (16 kHz mono floats) to `path`, replacing any file there. The file is
// private to the user (mode 0600). The header's two size fields stay 0 until the data is
// complete, so an interrupted write leaves a file with zero sizes.
Status save_wav_file(std::filesystem::path path, std::vector<float> samples);

// The float-to-PCM rule of recordings: × 32767, truncated toward zero, clamped; NaN → 0.
int16_t float_to_pcm16(float sample);

// Creates `folder` (and its parents) so that only the user can enter it: mode 0700, also
// for a folder that already exists.
Status ensure_private_folder(const std::filesystem::path& folder);

}  // namespace parlen::audio
