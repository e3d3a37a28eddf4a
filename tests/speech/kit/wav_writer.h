// A 16 kHz mono 16-bit PCM WAV file of float samples, clamped to [-1, 1], for the tests that
// read their audio from disk.
#pragma once

#include <string>
#include <vector>

namespace speech_test {

// False when the file cannot be written.
bool write_wav16(const std::string& path, const std::vector<float>& samples);

}  // namespace speech_test
