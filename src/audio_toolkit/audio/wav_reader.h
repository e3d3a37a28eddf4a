#pragma once
// Reading recordings back: all samples of a RIFF/WAVE file of integer PCM (at most 16 bits
// per sample) as floats, in file order (interleaved when there are several channels).

#include <filesystem>
#include <vector>

#include "base/result.h"

namespace parlen {

// Each sample is read as a signed 16-bit integer and divided by 32767; the sample rate and
// channel count are not checked. Floating-point or wider samples, and anything that is not
// a valid WAVE file, fail with a text naming the file and the reason. A data chunk whose size
// reads 0 or 0xFFFFFFFF (a streaming writer's placeholder) runs to the end of the file.
// Blocking file input.
Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path);

}  // namespace parlen
