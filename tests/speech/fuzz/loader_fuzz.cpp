// libFuzzer target for the model-file loaders: every input is written to a file and
// opened through transcribe_model_load_file (GGUF into the kit architecture, which loads
// every tensor onto the CPU, or into a real family; the older whisper format through the
// whisper family's loader), then through the GGUF metadata reader and the older-format
// parser with a plain weight streamer. Any crash, sanitizer report or abort is a finding;
// statuses are expected.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/model.h"
#include "speech/core/whisper_bin.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/test_arch.h"

namespace {

// Parses a file of the older format and streams every payload into CPU tensors.
transcribe_status parse_and_stream_legacy(const char* path) {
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

std::string input_path() {
  static const std::string path = "/tmp/speech-loader-fuzz-" + std::to_string(::getpid()) + ".bin";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transcribe_log_set(nullptr, nullptr);  // silence: statuses are the expected outcome
  speech_test::install_test_arch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = input_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), nullptr, &model) == TRANSCRIBE_OK)
    transcribe_model_free(model);

  transcribe::ModelMeta meta;
  transcribe::gguf_open_model_meta(&meta, path.c_str());

  parse_and_stream_legacy(path.c_str());
  return 0;
}
