/*
 * Turns the result codes of the typed key readers into load statuses and int fields, and binds
 * weight tensors for a family's loader. Scalar keys pass through the gguf_meta readers, which
 * apply the key's bound and log a breach of it, so the code here adds only the messages still
 * owed. Integer arrays are read straight from the GGUF context. TensorLookup carries its failure
 * in a flag from one call to the next.
 */
#include "speech/core/gguf_load.h"

#include <cstdarg>
#include <cstring>
#include <limits>

#include "gguf.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/weights.h"

namespace transcribe {

transcribe_status load_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Kept in a local so that va_end runs before the function returns.
  const transcribe_status status = log_fail_v(TRANSCRIBE_ERR_GGUF_LOAD, format, args);
  va_end(args);
  return status;
}

transcribe_status gguf_kv_require_int_clamped(const gguf_context* g, const char* key, const char* family,
                                              int32_t& field) {
  uint32_t v = 0;
  const transcribe_status st = gguf_kv_require_u32(g, key, family, &v);
  // 2147483647 is stored as it is, while 2147483648 and above become -1. On failure the field
  // keeps what it held.
  if (st == TRANSCRIBE_OK)
    field = v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(v);
  return st;
}

transcribe_status gguf_kv_require_int_bits(const gguf_context* g, const char* key, const char* family,
                                           int32_t& field) {
  uint32_t v = 0;
  const transcribe_status st = gguf_kv_require_u32(g, key, family, &v);
  // Copies the bits without clamping: 0x80000005 becomes -2147483643 here, where the clamped
  // reader gives -1.
  if (st == TRANSCRIBE_OK) std::memcpy(&field, &v, sizeof field);
  return st;
}

transcribe_status gguf_kv_opt_int_clamped(const gguf_context* g, const char* key, const char* family,
                                          int32_t& field) {
  return gguf_kv_opt_int_clamped(g, key, family, field, OptionalKeyStyle{});
}

transcribe_status gguf_kv_opt_int_clamped(const gguf_context* g, const char* key, const char* family,
                                          int32_t& field, OptionalKeyStyle style) {
  uint32_t v = 0;
  const int found = gguf_kv_try_u32(g, key, &v);
  // The reader has already logged the bound, so a second message is not added.
  if (found == 3) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (found == 2) {
    if (style.quoted_key) return load_fail("%s: \"%s\" has wrong type", family, key);
    return load_fail("%s: KV %s has wrong type", family, key);
  }
  // Codes 2 and 3 have returned by now, so the else branch means the key is absent; without
  // zero_when_absent the field then keeps its default.
  if (found == 1)
    field = v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(v);
  else if (style.zero_when_absent)
    field = 0;
  return TRANSCRIBE_OK;
}

transcribe_status gguf_kv_opt_f32_strict(const gguf_context* g, const char* key, const char* family,
                                         float& field) {
  // The field can be passed directly because the reader writes it only when it returns 1.
  const int found = gguf_kv_try_f32(g, key, &field);
  if (found == 3) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (found == 2) return load_fail("%s: KV %s has wrong type", family, key);
  return TRANSCRIBE_OK;
}

transcribe_status gguf_kv_require_int_array(const gguf_context* g, const char* key, const char* family,
                                            std::vector<int32_t>& out) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return load_fail("%s: missing required KV %s", family, key);
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return load_fail("%s: KV %s is not an array", family, key);
  const gguf_type type = gguf_get_arr_type(g, id);
  if (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32)
    return load_fail("%s: KV %s array element type is not u32/i32 (got %d)", family, key,
                     static_cast<int>(type));
  const size_t n = gguf_get_arr_n(g, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  // UINT32 elements are read through the same int32_t pointer, so an element of 0xFFFFFFFF arrives
  // as -1. Earlier contents of out are replaced.
  out.assign(data, data + n);
  return TRANSCRIBE_OK;
}

ggml_tensor* TensorLookup::get(const char* name, TensorTypes types, std::initializer_list<int64_t> ne) {
  // After one failure each later call returns null without a lookup, so a loader can bind its
  // whole list and test ok once at the end.
  if (!ok) return nullptr;
  ggml_tensor* t =
      lookup_tensor_checked(ctx, name, types.data(), types.size(), ne.begin(), ne.size(), family);
  if (t == nullptr) ok = false;
  return t;
}

}  // namespace transcribe
