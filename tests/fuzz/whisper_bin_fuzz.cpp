// libFuzzer target for the older single-file whisper format: every input is parsed and its
// tensor payloads streamed into CPU tensors, then loaded through the speech library as a
// model file. Any crash, sanitizer report or abort is a finding; statuses are expected.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/whisper_bin.h"
#include "speech/include/transcribe.h"
#include "tests/fuzz/fuzz_input_file.h"

namespace {

// Parses a file of the older format and streams every payload into CPU tensors.
transcribe_status parse_and_stream(const char* path) {
  transcribe::WhisperBinFile file;
  transcribe_status status = transcribe::read_whisper_bin(path, &file);
  if (status != TRANSCRIBE_OK) return status;
  ggml_init_params params{ggml_tensor_overhead() * (file.tensors.size() + 1), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  std::vector<transcribe::WhisperBinStreamSlot> slots;
  for (const auto& t : file.tensors) {
    ggml_tensor* tensor = ggml_new_tensor(ctx, static_cast<ggml_type>(t.type), GGML_MAX_DIMS, t.ne);
    slots.push_back({tensor, t.offset, t.nbytes});
  }
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  if (buffer != nullptr) status = transcribe::load_whisper_bin_tensor_data(&file, slots, "fuzz");
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transcribe_log_set(nullptr, nullptr);  // silence: statuses are the expected outcome
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = parlen_fuzz::write_input_file(".bin", data, size);
  if (path.empty()) return 0;
  parse_and_stream(path.c_str());
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), nullptr, &model) == TRANSCRIBE_OK)
    transcribe_model_free(model);
  return 0;
}
