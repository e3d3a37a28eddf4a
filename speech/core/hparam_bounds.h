#pragma once
// Bounds of the numbers a model file may give its hyperparameters. Every number read
// through the GGUF key readers is checked here before a loader sizes a buffer, a loop or a
// graph by it, so a crafted file ends in a load failure rather than an abort, a hang or a
// multi-gigabyte allocation. The bounds are far above any real model's values and far
// below what the graphs' 32-bit shapes and the host buffers can hold; a family's own
// relations between keys (divisibility, matching widths, positivity) stay in its loader.

#include <cstdint>
#include <string_view>

struct gguf_context;

namespace transcribe {

struct IntBound {
  int64_t lo;
  int64_t hi;
};

// The bound of an integer key, chosen by the key's last component (or, for the few keys
// of one section or family that differ from their namesakes, by the key's end).
IntBound int_key_bound(std::string_view key);
bool int_key_in_bound(std::string_view key, int64_t value);

// Whether the key holds a token id ("..._id"). Ids are signed 32-bit values: a negative one
// (a UINT32 of 2^31 or more read bit for bit) means "none", and the family decides whether
// it may have none; a non-negative one is bounded like any number.
bool int_key_is_token_id(std::string_view key);

struct FloatBound {
  double lo;
  double hi;
};

// The bound of a float key, chosen by the key's last component; every float key is finite.
FloatBound float_key_bound(std::string_view key);

// True when a float key's value is usable: finite and within its bound.
bool float_key_in_range(std::string_view key, float value, double& lo, double& hi);

// Logs "<architecture>: <key> = <value> out of range [<lo>, <hi>]"; returns 4.
int32_t log_key_out_of_range(const gguf_context* ctx, const char* key, long long value, IntBound bound);
int32_t log_float_key_out_of_range(const gguf_context* ctx, const char* key, float value, double lo,
                                   double hi);

// A token id a family reads from its file: it indexes the embedding, so it must lie in
// [0, vocab_size). 0, or 4 after "<family>: <key> = <id> out of range [0, <vocab_size - 1>]".
int32_t check_token_id(const char* family, const char* key, int64_t id, int64_t vocab_size);

}  // namespace transcribe
