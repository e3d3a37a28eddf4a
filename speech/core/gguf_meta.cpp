/*
 * Opens a GGUF file as metadata and reads its keys by type. gguf_open_model_meta checks the file
 * and the tensor extents before it takes the identity keys and copies the string keys into the
 * record. The try readers share one pattern: find the key, test its type, test the value, and
 * write the output last, so that a refusal leaves it untouched. The required readers map those
 * codes to a status, and the optional ones fill in a fallback when the key is absent. Capabilities
 * and languages are read through small tables that pair a key with its destination.
 */
#include "speech/core/gguf_meta.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "gguf.h"
#include "speech/core/hparam_bounds.h"
#include "speech/core/log.h"
#include "speech/core/model.h"

namespace transcribe {
namespace {

// -1 when absent.
int64_t find(const gguf_context* ctx, const char* key) {
  // A null context or key counts as absent, so a required reader reports it as missing and an
  // optional one gives its fallback.
  if (ctx == nullptr || key == nullptr) return -1;
  return gguf_find_key(ctx, key);
}

bool path_missing(const char* path) {
  struct stat st;
  // errno is read only after stat has failed, as it means nothing otherwise. Other failures, such
  // as a denied directory, give false and are left for the GGUF open to report.
  return ::stat(path, &st) != 0 && errno == ENOENT;
}

// The GGUF reader takes the tensor directory on trust: a file may declare tensors far
// larger than itself, which a loader would then try to allocate. Every tensor's data must
// lie inside the file, so no size taken from the file exceeds the file.
bool tensor_data_inside_file(const gguf_context* gguf, const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // Tensor offsets are relative to the data section, so its start in the file has to be added to
  // each.
  const uint64_t base = gguf_get_data_offset(gguf);
  const int64_t n = gguf_get_n_tensors(gguf);
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t offset = gguf_get_tensor_offset(gguf, i);
    const uint64_t size = gguf_get_tensor_size(gguf, i);
    uint64_t begin = 0, end = 0;
    // With base 1000, offset 200 and size 300 the tensor ends at 1500: a file of 1500 bytes
    // passes, one of 1499 does not. The overflow tests come first because a sum that wrapped past
    // 64 bits could look small enough to pass.
    if (__builtin_add_overflow(base, offset, &begin) || __builtin_add_overflow(begin, size, &end) ||
        end > file_size) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "gguf_open_model_meta: tensor \"%s\" (offset %llu, %llu bytes) runs past the end of %s "
                 "(%llu bytes)",
                 gguf_get_tensor_name(gguf, i), static_cast<unsigned long long>(begin),
                 static_cast<unsigned long long>(size), path, static_cast<unsigned long long>(file_size));
      return false;
    }
  }
  return true;
}

transcribe_status required_missing(const char* caller, const char* key) {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", caller, key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// A required reader's answer: found, out of range (already logged), or missing.
transcribe_status checked(int found, const char* caller, const char* key) {
  // Only codes 0 and 2 reach required_missing, which is why its message names both causes. Code 3
  // must not, or the bound's message would be followed by a misleading one.
  if (found == 1) return TRANSCRIBE_OK;
  if (found == 3) return TRANSCRIBE_ERR_GGUF_LOAD;
  return required_missing(caller, key);
}

// Whether a number read from the file may reach the family: within the key's bound, or a
// token id that reads negative (a UINT32 of 2^31 or more is -1 and below as a signed value),
// which means "none" and is the family's to refuse.
bool int_value_allowed(const char* key, int64_t value, bool reads_negative) {
  // The exemption needs both conditions: a token id that reads as non-negative still has to meet
  // its bound, and so does a huge value under any other key.
  if (reads_negative && int_key_is_token_id(key)) return true;
  return int_key_in_bound(key, value);
}

transcribe_status optional_wrong(const char* caller, const char* key) {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", caller, key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

ModelMeta::~ModelMeta() {
  if (gguf != nullptr) gguf_free(gguf);
}

void model_meta_destroy(ModelMeta* meta) {
  if (meta == nullptr) return;
  if (meta->gguf != nullptr) gguf_free(meta->gguf);
  // Cleared because the destructor also frees a non-null gguf; leaving the pointer would free the
  // context twice. It also makes a second call harmless.
  meta->gguf = nullptr;
  meta->strings.clear();
  meta->path.clear();
  meta->architecture.clear();
  meta->variant.clear();
}

transcribe_status gguf_open_model_meta(ModelMeta* out, const char* path) {
  if (out == nullptr || path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The record should be new or have been through model_meta_destroy: gguf is overwritten below
  // without being freed, and strings left from an earlier file would win over the new ones. The
  // path is stored first, so it is set even when opening fails.
  out->path = path;
  if (path_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  out->gguf = gguf_init_from_file(path, params);
  if (out->gguf == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Returning here or later leaves the context in out->gguf, where the record still owns it and
  // its destructor frees it.
  if (!tensor_data_inside_file(out->gguf, path)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (gguf_kv_try_str(out->gguf, "general.architecture", &out->architecture) != 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  // Unlike the architecture, the variant may be absent (code 0); only a key of the wrong type is
  // refused.
  if (gguf_kv_try_str(out->gguf, "stt.variant", &out->variant) == 2) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t n_kv = gguf_get_n_kv(out->gguf);
  for (int64_t i = 0; i < n_kv; ++i) {
    // The type test must precede gguf_get_val_str, since gguf's typed getters abort on a value of
    // another type.
    if (gguf_get_kv_type(out->gguf, i) != GGUF_TYPE_STRING) continue;
    const char* key = gguf_get_key(out->gguf, i);
    const char* value = gguf_get_val_str(out->gguf, i);
    if (key == nullptr || value == nullptr) continue;
    out->strings.emplace(key, value);  // first occurrence wins
  }
  return TRANSCRIBE_OK;
}

int gguf_kv_try_str(const gguf_context* ctx, const char* key, std::string* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return 2;
  const char* value = gguf_get_val_str(ctx, id);
  // A string key without a value is reported like a wrong type, so code 1 guarantees that out was
  // set.
  if (value == nullptr) return 2;
  *out = value;
  return 1;
}

int gguf_kv_try_u32(const gguf_context* ctx, const char* key, uint32_t* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return 2;
  const uint32_t value = gguf_get_val_u32(ctx, id);
  // The third argument says whether the value would be negative as an int32_t. For a token id,
  // 0xFFFFFFFF therefore passes and is returned unsigned; turning it into -1 is left to the
  // caller.
  if (!int_value_allowed(key, value, value > INT32_MAX)) {
    (void)log_key_out_of_range(ctx, key, value, int_key_bound(key));
    return 3;
  }
  *out = value;
  return 1;
}

int gguf_kv_try_f32(const gguf_context* ctx, const char* key, float* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return 2;
  const float value = gguf_get_val_f32(ctx, id);
  double lo = 0.0, hi = 0.0;
  // lo and hi serve only the message below; the value is stored as read and not clamped to them.
  if (!float_key_in_range(key, value, lo, hi)) {
    (void)log_float_key_out_of_range(ctx, key, value, lo, hi);
    return 3;
  }
  *out = value;
  return 1;
}

int gguf_kv_try_int(const gguf_context* ctx, const char* key, int32_t* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  const gguf_type type = gguf_get_kv_type(ctx, id);
  // Held in 64 bits so that both the negative INT32 values and the full UINT32 range fit before
  // the bound is tested.
  int64_t stored = 0;
  if (type == GGUF_TYPE_INT32) {
    stored = gguf_get_val_i32(ctx, id);
  } else if (type == GGUF_TYPE_UINT32) {
    stored = gguf_get_val_u32(ctx, id);
  } else {
    return 2;
  }
  // An INT32 below 0 means "none" to some keys; the family decides about those. A UINT32 is
  // bounded as stored: 2^31 and above lie beyond every bound but a 32-bit mask's, whose bits
  // are kept.
  if (stored >= 0 && !int_key_in_bound(key, stored)) {
    (void)log_key_out_of_range(ctx, key, stored, int_key_bound(key));
    return 3;
  }
  *out = static_cast<int32_t>(static_cast<uint32_t>(stored));
  // Going through uint32_t keeps the low 32 bits: an INT32 of -5 comes back as -5, and a UINT32
  // mask of 0xFFFFFFFF that met its bound comes back as -1.
  return 1;
}

int gguf_kv_try_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  // The array test must stand first, because the element type may be asked only of an array.
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING)
    return 2;
  const size_t n = gguf_get_arr_n(ctx, id);
  // Gathered in a local and moved out at the end, so a null element halfway leaves out unchanged.
  // An empty array counts as found and empties out.
  std::vector<std::string> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* value = gguf_get_arr_str(ctx, id, i);
    if (value == nullptr) return 2;
    values.emplace_back(value);
  }
  *out = std::move(values);
  return 1;
}

int gguf_kv_try_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) return 2;
  const size_t n = gguf_get_arr_n(ctx, id);
  // An empty array has no data worth asking for; values stays null, and assigning the range from
  // null to null just clears out. A null pointer is an error only when elements were promised.
  const void* data = n > 0 ? gguf_get_arr_data(ctx, id) : nullptr;
  if (n > 0 && data == nullptr) return 2;
  const int32_t* values = static_cast<const int32_t*>(data);
  out->assign(values, values + n);
  return 1;
}

transcribe_status gguf_kv_require_u32(const gguf_context* ctx, const char* key, const char* caller,
                                      uint32_t* out) {
  return checked(gguf_kv_try_u32(ctx, key, out), caller, key);
}

transcribe_status gguf_kv_require_f32(const gguf_context* ctx, const char* key, const char* caller,
                                      float* out) {
  return checked(gguf_kv_try_f32(ctx, key, out), caller, key);
}

transcribe_status gguf_kv_require_str(const gguf_context* ctx, const char* key, const char* caller,
                                      std::string* out) {
  // Strings have no bound and thus no code 3, so anything but 1 can go directly to the shared
  // message.
  return gguf_kv_try_str(ctx, key, out) == 1 ? TRANSCRIBE_OK : required_missing(caller, key);
}

transcribe_status gguf_kv_opt_bool(const gguf_context* ctx, const char* key, const char* caller,
                                   bool fallback, bool* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    *out = fallback;
    return TRANSCRIBE_OK;
  }
  // The fallback covers only an absent key. One stored as a number, say, is refused and not
  // converted, and out is left as it was.
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return optional_wrong(caller, key);
  *out = gguf_get_val_bool(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status gguf_kv_opt_str(const gguf_context* ctx, const char* key, const char* caller,
                                  const std::string& fallback, std::string* out) {
  switch (gguf_kv_try_str(ctx, key, out)) {
    case 0:
      *out = fallback;
      return TRANSCRIBE_OK;
    case 1:
      return TRANSCRIBE_OK;
    // Only code 2 gets here, as gguf_kv_try_str returns nothing beyond 0, 1 and 2.
    default:
      return optional_wrong(caller, key);
  }
}

transcribe_status gguf_kv_opt_i32(const gguf_context* ctx, const char* key, const char* caller,
                                  int32_t fallback, int32_t* out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    *out = fallback;
    return TRANSCRIBE_OK;
  }
  // Tests the type itself and does not go through gguf_kv_try_int, which would accept UINT32 as
  // well.
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_INT32) return optional_wrong(caller, key);
  *out = gguf_get_val_i32(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status gguf_read_capabilities(const gguf_context* ctx, transcribe_capabilities* caps) {
  // Tested here because find treats a null context as a missing key, which would make the loop
  // succeed without reading anything.
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  struct Flag {
    const char* key;
    uint8_t transcribe_capabilities::*field;
  };
  static constexpr Flag kFlags[] = {
      {"stt.capability.translate", &transcribe_capabilities::translate},
      {"stt.capability.lang_detect", &transcribe_capabilities::lang_detect},
      {"stt.capability.streaming", &transcribe_capabilities::streaming},
  };
  for (const Flag& flag : kFlags) {
    const int64_t id = find(ctx, flag.key);
    // An absent flag leaves its field alone, so the caller must put the defaults into caps
    // beforehand. A wrong type further down the table returns with the earlier flags already
    // written.
    if (id < 0) continue;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return TRANSCRIBE_ERR_GGUF_LOAD;
    caps->*flag.field = gguf_get_val_bool(ctx, id) ? 1 : 0;
  }
  return TRANSCRIBE_OK;
}

transcribe_status gguf_read_languages(const gguf_context* ctx, transcribe_model* model) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using Setter = void (*)(transcribe_model*, std::vector<std::string>);
  struct Table {
    const char* key;
    Setter set;
  };
  // The rows run in this order, and a wrong type in a later one returns after the earlier setters
  // have run.
  static constexpr Table kTables[] = {
      {"general.languages", &model_set_languages},
      {"stt.translation.target_languages", &model_set_target_languages},
      {"stt.translation.pairs", &model_set_translation_pairs},
  };
  for (const Table& table : kTables) {
    std::vector<std::string> values;
    const int found = gguf_kv_try_str_array(ctx, table.key, &values);
    if (found == 2) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The setter is skipped for an absent key but called with an empty list for an empty array, so
    // the two cases stay distinct.
    if (found == 1) table.set(model, std::move(values));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
