#pragma once
// What every family's loader needs while reading its GGUF file: the formatted load
// failure, required UINT32 keys read into int fields, and the checked binding of weight
// tensors by name, allowed types and shape.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "ggml.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe {

// Logs the formatted message as an error; returns TRANSCRIBE_ERR_GGUF_LOAD.
transcribe_status load_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Required UINT32 key into an int field. Only a token id may be beyond the int range (every
// other key is refused there by its bound); it is kept as -1, "none", for the family to
// refuse or accept. 0, or 4 as gguf_kv_require_u32.
transcribe_status gguf_kv_require_int_clamped(const gguf_context* g, const char* key, const char* family,
                                              int32_t& field);
// Required UINT32 key stored bit for bit: a token id's 0xFFFFFFFF reads as -1, "none" (other
// keys are refused beyond the int range by their bound). 0, or 4 as gguf_kv_require_u32.
transcribe_status gguf_kv_require_int_bits(const gguf_context* g, const char* key, const char* family,
                                           int32_t& field);

// Optional UINT32 key into an int field (clamped as above) and optional FLOAT32 key: the
// field keeps its default when the key is absent; a key of another type logs
// "<family>: KV <key> has wrong type" and gives 4.
transcribe_status gguf_kv_opt_int_clamped(const gguf_context* g, const char* key, const char* family,
                                          int32_t& field);
// The audio-language families word the wrong type as "<family>: \"<key>\" has wrong type",
// and some of them read an absent key as 0 rather than keeping the default.
struct OptionalKeyStyle {
  bool quoted_key = false;
  bool zero_when_absent = false;
};
transcribe_status gguf_kv_opt_int_clamped(const gguf_context* g, const char* key, const char* family,
                                          int32_t& field, OptionalKeyStyle style);
transcribe_status gguf_kv_opt_f32_strict(const gguf_context* g, const char* key, const char* family,
                                         float& field);
// Required array of UINT32 or INT32 elements, copied whole. 0, or 4 after "<family>: missing
// required KV <key>", "... is not an array" or "... array element type is not u32/i32 (got
// <gguf type>)".
transcribe_status gguf_kv_require_int_array(const gguf_context* g, const char* key, const char* family,
                                            std::vector<int32_t>& out);

// Weight types a family accepts for a tensor.
using TensorTypes = std::span<const int>;
inline constexpr int kF32Types[] = {GGML_TYPE_F32};
// Convolution kernels.
inline constexpr int kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
// Matrices of linear layers: float or any quantisation the CPU kernels multiply.
inline constexpr int kMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                       GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                       GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Binds a family's weight tensors one by one and stops at the first failure
// (lookup_tensor_checked has logged it); `ok` tells whether every one was found.
struct TensorLookup {
  ggml_context* ctx;
  const char* family;
  bool ok = true;

  ggml_tensor* get(const char* name, TensorTypes types, std::initializer_list<int64_t> ne);
  ggml_tensor* get(const std::string& name, TensorTypes types, std::initializer_list<int64_t> ne) {
    return get(name.c_str(), types, ne);
  }
};

// Evaluates a status expression and returns it from the enclosing function unless it is
// TRANSCRIBE_OK.
#define TRANSCRIBE_TRY(expr)                                                    \
  do {                                                                          \
    const transcribe_status transcribe_try_status_ = (expr);                    \
    if (transcribe_try_status_ != TRANSCRIBE_OK) return transcribe_try_status_; \
  } while (0)

}  // namespace transcribe
