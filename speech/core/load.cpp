// transcribe_model_load_file: file-kind dispatch, architecture lookup and the clean-up
// that leaves nothing allocated on failure.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "speech/core/arch_registry.h"
#include "speech/core/contain.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/model.h"
#include "speech/core/model_file.h"
#include "speech/core/process_init.h"
#include "speech/core/whisper_bin.h"

namespace {

constexpr const char* kEntry = "transcribe_model_load_file";

// ENOENT alone counts as missing; a path that fails for another reason, such as a forbidden
// directory, goes on to the open and ends as a GGUF load error.
bool path_missing(const char* path) {
  struct stat st;
  return ::stat(path, &st) != 0 && errno == ENOENT;
}

transcribe_status load_gguf(const char* path, const transcribe_model_load_params* params,
                            transcribe_model** out) {
  transcribe::ModelMeta meta;
  transcribe_status status = transcribe::gguf_open_model_meta(&meta, path);
  if (status != TRANSCRIBE_OK) return status;
  const transcribe_arch_ops* ops = transcribe::arch_ops_lookup(meta.architecture.c_str());
  if (ops == nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  if (ops->load == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  status = ops->load(&meta, params, out);
  // meta dies with this call, so the model gets its own copy of the strings, and only once a
  // loader has reported success and set a model.
  if (status == TRANSCRIBE_OK && *out != nullptr) (*out)->metadata = meta.strings;
  return status;
}

transcribe_status load_by_magic(const char* path, const transcribe_model_load_params* params,
                                transcribe_model** out) {
  if (path_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  std::FILE* file = transcribe::open_model_file(path, kEntry);
  if (file == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  unsigned char magic[4];
  const size_t got = std::fread(magic, 1, sizeof magic, file);
  std::fclose(file);
  if (got != sizeof magic) {
    transcribe::log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read on file magic for %s", kEntry, path);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Assembled byte by byte so the result does not depend on host byte order: bytes 01 02 03 04
  // give 0x04030201. The casts come before the shifts because a byte promoted to int could
  // overflow when shifted by 24.
  const uint32_t value = static_cast<uint32_t>(magic[0]) | static_cast<uint32_t>(magic[1]) << 8 |
                         static_cast<uint32_t>(magic[2]) << 16 | static_cast<uint32_t>(magic[3]) << 24;
  if (value == transcribe::kWhisperBinMagic) {
    transcribe::LegacyWhisperLoader loader = transcribe::legacy_whisper_loader();
    if (loader == nullptr) {
      transcribe::log_printf(TRANSCRIBE_LOG_ERROR,
                             "%s: no loader for the older whisper format is built in (%s)", kEntry, path);
      return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    }
    return loader(path, params, out);
  }
  return load_gguf(path, params, out);
}

}  // namespace

extern "C" {

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                             transcribe_model** out) {
  transcribe::run_process_init_once();
  // Once out is known to be non-null it is cleared first, so the argument errors below leave the
  // caller with null rather than a stale pointer.
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_model_load_params local;
  transcribe_model_load_params_init(&local);
  if (params != nullptr) {
    // A smaller struct_size would mean reading fields the caller did not allocate; a larger one is
    // accepted and the extra fields ignored.
    if (params->struct_size < sizeof local) return TRANSCRIBE_ERR_STRUCT_SIZE;
    local.backend = params->backend;
    local.device = params->device;
  }
  // The unsigned cast folds both ends into one test: 0 to 6 pass, while -1 becomes 4294967295 and
  // is refused.
  if (static_cast<uint32_t>(local.backend) >= 7) {
    transcribe::log_printf(TRANSCRIBE_LOG_ERROR, "%s: invalid backend request %d", kEntry, local.backend);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // local is captured by reference and lives on this stack frame, so a loader must not keep the
  // params pointer after it returns.
  return transcribe::contain_creation(kEntry, out, transcribe_model_free,
                                      [&] { return load_by_magic(path, &local, out); });
}

void transcribe_model_free(transcribe_model* model) {
  transcribe::contain_delete("transcribe_model_free", model);
}

}  // extern "C"
