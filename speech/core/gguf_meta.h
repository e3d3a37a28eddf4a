#pragma once
// GGUF metadata of speech models: the record handed to an architecture's load slot and
// the typed key readers with their fixed result conventions.
//
// Key families: general.*, stt.<architecture>.*, stt.frontend.*, stt.capability.*,
// stt.translation.*, tokenizer.ggml.*.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

struct gguf_context;
struct transcribe_model;

namespace transcribe {

// Opened before an architecture is chosen. Owns the GGUF context (metadata only: the
// tensor directory and offsets, no tensor data).
struct ModelMeta {
  std::string path;
  std::string architecture;                    // general.architecture
  std::string variant;                         // stt.variant, empty when absent
  std::map<std::string, std::string> strings;  // every STRING key (first value wins)
  gguf_context* gguf = nullptr;

  ModelMeta() = default;
  ~ModelMeta();
  ModelMeta(const ModelMeta&) = delete;
  ModelMeta& operator=(const ModelMeta&) = delete;
};

// 0 ok, 1 NULL path, 3 no such file, 4 unreadable GGUF or bad identity keys.
transcribe_status gguf_open_model_meta(ModelMeta* out, const char* path);
void model_meta_destroy(ModelMeta* meta);

// Try readers: 0 absent, 1 found (out set), 2 wrong type (out untouched), 3 a number out of
// the key's bound (hparam_bounds.h; out untouched, the bound logged). Nothing else is logged.
int gguf_kv_try_str(const gguf_context* ctx, const char* key, std::string* out);
int gguf_kv_try_u32(const gguf_context* ctx, const char* key, uint32_t* out);
int gguf_kv_try_f32(const gguf_context* ctx, const char* key, float* out);
int gguf_kv_try_int(const gguf_context* ctx, const char* key, int32_t* out);  // INT32 or UINT32
int gguf_kv_try_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>* out);
int gguf_kv_try_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>* out);

// Required readers: 0, or 4 after "%s: required KV \"%s\" missing or wrong type" (or the bound).
transcribe_status gguf_kv_require_u32(const gguf_context* ctx, const char* key, const char* caller,
                                      uint32_t* out);
transcribe_status gguf_kv_require_f32(const gguf_context* ctx, const char* key, const char* caller,
                                      float* out);
transcribe_status gguf_kv_require_str(const gguf_context* ctx, const char* key, const char* caller,
                                      std::string* out);

// Optional readers: the default when absent; 4 after "%s: optional KV \"%s\" has wrong type".
transcribe_status gguf_kv_opt_bool(const gguf_context* ctx, const char* key, const char* caller,
                                   bool fallback, bool* out);
transcribe_status gguf_kv_opt_str(const gguf_context* ctx, const char* key, const char* caller,
                                  const std::string& fallback, std::string* out);
transcribe_status gguf_kv_opt_i32(const gguf_context* ctx, const char* key, const char* caller,
                                  int32_t fallback,
                                  int32_t* out);  // INT32 only

// stt.capability.{translate,lang_detect,streaming} over the architecture's defaults.
transcribe_status gguf_read_capabilities(const gguf_context* ctx, transcribe_capabilities* caps);
// general.languages, stt.translation.target_languages, stt.translation.pairs.
transcribe_status gguf_read_languages(const gguf_context* ctx, transcribe_model* model);

}  // namespace transcribe
