// libFuzzer target for GGUF model files: every input is opened by the speech library (into
// the test kit's architecture, which loads every tensor onto the CPU, or into a real family),
// by its metadata reader, and by the model manager's own metadata reader that discovery runs
// on every file dropped into the models folder. Any crash, sanitizer report or abort is a
// finding; statuses are expected.

#include <cstdint>
#include <span>
#include <string>

#include "speech/core/gguf_meta.h"
#include "speech/include/transcribe.h"
#include "src/managers/model/gguf_metadata.h"
#include "tests/fuzz/fuzz_input_file.h"
#include "tests/speech/kit/test_arch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transcribe_log_set(nullptr, nullptr);  // silence: statuses are the expected outcome
  speech_test::install_test_arch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)parlen::gguf_parse::parse_window(std::span<const uint8_t>(data, size));
  const std::string path = parlen_fuzz::write_input_file(".gguf", data, size);
  if (path.empty()) return 0;
  (void)parlen::read_gguf_metadata(path);
  transcribe::ModelMeta meta;
  transcribe::gguf_open_model_meta(&meta, path.c_str());
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), nullptr, &model) == TRANSCRIBE_OK)
    transcribe_model_free(model);
  return 0;
}
