// libFuzzer target for WAV files as the headless mode reads them: the header reader, then
// the sample reader. Any crash, sanitizer report, abort or allocation beyond what the file
// holds (libFuzzer's -malloc_limit_mb) is a finding; errors are expected.

#include <cstdint>
#include <string>

#include "src/audio_toolkit/audio/wav_reader.h"
#include "src/lib/wav_format.h"
#include "tests/fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = parlen_fuzz::write_input_file(".wav", data, size);
  if (path.empty()) return 0;
  (void)parlen::read_wav_format(path);
  (void)parlen::read_wav_samples(path);
  return 0;
}
