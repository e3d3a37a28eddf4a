#include "speech/core/hparam_bounds.h"

#include <array>
#include <cmath>
#include <string>

#include "gguf.h"
#include "speech/core/log.h"
#include "speech/include/transcribe.h"

namespace transcribe {
namespace {

// The first row whose fragment the key's last component contains gives the bound.
struct BoundRow {
  std::string_view fragment;
  IntBound bound;
};

constexpr int64_t kMaxDefault = int64_t{1} << 24;
constexpr int64_t kMaxWidth = 65536;

constexpr std::array kRows = {
    // Whole 32-bit values by design: masks and test switches.
    BoundRow{"features", {0, UINT32_MAX}},
    BoundRow{"max_audio_ms", {0, UINT32_MAX}},
    BoundRow{"load_status", {0, UINT32_MAX}},
    // A rate of 0 divides by zero in every front end.
    BoundRow{"sample_rate", {1, 384000}},
    // Counts of stacked blocks and of attention heads.
    BoundRow{"layers", {0, 1024}},
    BoundRow{"blocks", {0, 1024}},
    BoundRow{"heads", {0, 1024}},
    // Front-end geometry: FFT sizes are doubled up from the window length, and every frame
    // is a buffer of this length.
    BoundRow{"n_fft", {0, kMaxWidth}},
    BoundRow{"win_length", {0, kMaxWidth}},
    BoundRow{"hop_length", {0, kMaxWidth}},
    BoundRow{"frame_len", {0, kMaxWidth}},
    BoundRow{"frame_hop", {0, kMaxWidth}},
    BoundRow{"num_mel", {0, 4096}},
    // Attention windows and blocks: a block is reshaped out of the frames.
    BoundRow{"window", {0, kMaxWidth}},
    BoundRow{"block_size", {0, kMaxWidth}},
    // Classes of an output head: as many as a vocabulary (a BPE head of 100,353 classes is a
    // real model's), not a layer's width.
    BoundRow{"output_dim", {0, kMaxDefault}},
    // Widths of layers.
    BoundRow{"d_model", {0, kMaxWidth}},
    BoundRow{"hidden", {0, kMaxWidth}},
    BoundRow{"dim", {0, kMaxWidth}},
    BoundRow{"d_ff", {0, 4 * kMaxWidth}},
    BoundRow{"intermediate", {0, 4 * kMaxWidth}},
    BoundRow{"kernel", {0, 4096}},
};

// Float keys, by the same rule. A value the graphs turn into NaN would stop ggml's own checks
// or give text made of nothing: the norms divide by the root of their epsilon (a zero row
// over an epsilon of 0 is 0/0), and rotary positions raise the base to fractional powers (a
// base of 0 or below has none).
struct FloatBoundRow {
  std::string_view fragment;
  FloatBound bound;
};

constexpr std::array kFloatRows = {
    FloatBoundRow{"eps", {1e-12, 1.0}},
    FloatBoundRow{"theta", {1.0, 1e10}},
    FloatBoundRow{"emphasis", {0.0, 1.0}},
};

std::string_view last_component(std::string_view key) {
  const size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

std::string architecture_of(const gguf_context* ctx) {
  const int64_t id = ctx != nullptr ? gguf_find_key(ctx, "general.architecture") : -1;
  if (id >= 0 && gguf_get_kv_type(ctx, id) == GGUF_TYPE_STRING) {
    if (const char* name = gguf_get_val_str(ctx, id)) return name;
  }
  return "gguf";
}

}  // namespace

FloatBound float_key_bound(std::string_view key) {
  const std::string_view name = last_component(key);
  for (const FloatBoundRow& row : kFloatRows) {
    if (name.find(row.fragment) != std::string_view::npos) return row.bound;
  }
  return {-HUGE_VAL, HUGE_VAL};
}

IntBound int_key_bound(std::string_view key) {
  const std::string_view name = last_component(key);
  for (const BoundRow& row : kRows) {
    if (name.find(row.fragment) != std::string_view::npos) return row.bound;
  }
  return {0, kMaxDefault};
}

bool float_key_in_range(std::string_view key, float value, double& lo, double& hi) {
  const FloatBound bound = float_key_bound(key);
  lo = bound.lo;
  hi = bound.hi;
  // Compared as the file stores them: a bound such as 1e-12 is itself no float.
  return std::isfinite(value) && value >= static_cast<float>(lo) && value <= static_cast<float>(hi);
}

int32_t log_key_out_of_range(const gguf_context* ctx, const char* key, long long value, IntBound bound) {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: %s = %lld out of range [%lld, %lld]", architecture_of(ctx).c_str(),
             key, value, static_cast<long long>(bound.lo), static_cast<long long>(bound.hi));
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

int32_t log_float_key_out_of_range(const gguf_context* ctx, const char* key, float value, double lo,
                                   double hi) {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: %s = %g out of range [%g, %g]", architecture_of(ctx).c_str(), key,
             static_cast<double>(value), lo, hi);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

int32_t check_token_id(const char* family, const char* key, int64_t id, int64_t vocab_size) {
  if (id >= 0 && id < vocab_size) return TRANSCRIBE_OK;
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: %s = %lld out of range [0, %lld]", family, key,
             static_cast<long long>(id), static_cast<long long>(vocab_size - 1));
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe
