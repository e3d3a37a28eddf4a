#include "speech/core/hparam_bounds.h"

#include <array>
#include <cmath>
#include <string>

#include "gguf.h"
#include "speech/core/log.h"
#include "speech/include/transcribe.h"

namespace transcribe {
namespace {

// The first row that matches the key gives the bound. A pattern with a dot is a suffix of the
// whole key (a key of one section or one family that differs from its namesakes); any other
// pattern is a fragment of the key's last component.
struct BoundRow {
  std::string_view pattern;
  IntBound bound;
};

constexpr int64_t kMaxDefault = int64_t{1} << 24;
constexpr int64_t kMaxWidth = 65536;
constexpr int64_t kMaxCount = 1024;

constexpr std::array kRows = {
    // Whole 32-bit values by design: masks and test switches.
    BoundRow{"features", {0, UINT32_MAX}},
    BoundRow{"max_audio_ms", {0, UINT32_MAX}},
    BoundRow{"load_status", {0, UINT32_MAX}},
    // Keys of one section whose 0 has a meaning their namesakes' has not: an adaptor or a
    // projector without blocks of its own, a decoder without a sliding window, an encoder
    // whose position table does not limit the input, an output width taken from the decoder.
    BoundRow{"adaptor.n_blocks", {0, kMaxCount}},
    BoundRow{"granite_nar.projector.n_layers", {0, kMaxCount}},
    BoundRow{"projector.max_pos_emb", {0, kMaxDefault}},
    BoundRow{"decoder.sliding_window", {0, kMaxWidth}},
    BoundRow{"encoder.max_position_embeddings", {0, kMaxDefault}},
    BoundRow{"qwen3_asr.encoder.max_source_positions", {0, kMaxDefault}},
    BoundRow{"perception.output_dim", {0, kMaxWidth}},
    // The audio encoder's attention window, in frames: every chunk is cut by it.
    BoundRow{"encoder.n_window", {1, kMaxWidth}},
    // A conformer stack of no layers (the subsampling and the head alone) loads in these families.
    BoundRow{"canary_qwen.encoder.n_layers", {0, kMaxCount}},
    BoundRow{"gigaam.encoder.n_layers", {0, kMaxCount}},
    BoundRow{"medasr.encoder.n_layers", {0, kMaxCount}},
    // Read and kept, never used to size anything.
    BoundRow{"medasr.encoder.head_dim", {0, kMaxWidth}},
    BoundRow{"medasr.encoder.n_kv_heads", {0, kMaxCount}},
    BoundRow{"medasr.encoder.max_pos_emb", {0, kMaxDefault}},
    // A rate of 0 divides by zero in every front end.
    BoundRow{"sample_rate", {1, 384000}},
    // Counts that may be 0: the second stack of a two-stack encoder, the extra outputs of a
    // joint, and the length of a relative-position table (0 lifts the input-length limit).
    BoundRow{"tp_blocks", {0, kMaxCount}},
    BoundRow{"num_extra_outputs", {0, kMaxCount}},
    BoundRow{"pos_emb_max_len", {0, kMaxDefault}},
    // Attention contexts and convolution contexts: a negative side is unlimited.
    BoundRow{"context_left", {INT32_MIN, kMaxWidth}},
    BoundRow{"context_right", {INT32_MIN, kMaxWidth}},
    // Counts of stacked blocks and of attention heads; a graph of none has nothing to run.
    BoundRow{"layers", {1, kMaxCount}},
    BoundRow{"blocks", {1, kMaxCount}},
    BoundRow{"heads", {1, kMaxCount}},
    // Front-end geometry: FFT sizes are doubled up from the window length, and every frame
    // is a buffer of this length.
    BoundRow{"n_fft", {1, kMaxWidth}},
    BoundRow{"win_length", {1, kMaxWidth}},
    BoundRow{"hop_length", {1, kMaxWidth}},
    BoundRow{"frame_len", {1, kMaxWidth}},
    BoundRow{"frame_hop", {1, kMaxWidth}},
    BoundRow{"num_mel", {1, 4096}},
    BoundRow{"lfr_", {1, 64}},
    // Attention windows and blocks: a block is reshaped out of the frames. A window of 0
    // means none where a family reads one.
    BoundRow{"sliding_window", {1, kMaxWidth}},
    BoundRow{"window_size", {1, kMaxWidth}},
    BoundRow{"window", {0, kMaxWidth}},
    BoundRow{"block_size", {1, kMaxWidth}},
    BoundRow{"context_size", {1, kMaxWidth}},
    // Position tables: every position a run reaches is a row of one.
    BoundRow{"max_pos", {1, kMaxDefault}},
    BoundRow{"max_source_positions", {1, kMaxDefault}},
    BoundRow{"max_target_positions", {1, kMaxDefault}},
    BoundRow{"max_seq_len", {1, kMaxDefault}},
    // Classes of an output head: as many as a vocabulary (a BPE head of 100,353 classes is a
    // real model's), not a layer's width. A BPE head of none is left out.
    BoundRow{"bpe_output_dim", {0, kMaxDefault}},
    BoundRow{"output_dim", {1, kMaxDefault}},
    BoundRow{"vocab", {1, kMaxDefault}},
    BoundRow{"num_classes", {1, kMaxDefault}},
    // Factors between the rates of two stages.
    BoundRow{"subsampling_factor", {1, 64}},
    BoundRow{"downsample", {1, kMaxWidth}},
    BoundRow{"merge_size", {1, 64}},
    BoundRow{"length_per_tok", {1, kMaxWidth}},
    BoundRow{"sub_stride", {1, 64}},
    // Widths of layers (a head width padded to a multiple of 0 is not padded).
    BoundRow{"multiple_of", {0, kMaxWidth}},
    BoundRow{"d_model", {1, kMaxWidth}},
    BoundRow{"hidden", {1, kMaxWidth}},
    BoundRow{"dim", {1, kMaxWidth}},
    BoundRow{"d_ff", {1, 4 * kMaxWidth}},
    BoundRow{"d_head", {1, kMaxWidth}},
    BoundRow{"d_input", {1, kMaxWidth}},
    BoundRow{"feat_in", {1, kMaxWidth}},
    BoundRow{"intermediate", {1, 4 * kMaxWidth}},
    BoundRow{"inner_size", {1, 4 * kMaxWidth}},
    BoundRow{"channels", {1, kMaxWidth}},
    BoundRow{"mult", {1, 64}},
    BoundRow{"expansion", {1, 64}},
    BoundRow{"mlp_ratio", {1, 64}},
    BoundRow{"num_groups", {1, kMaxWidth}},
    BoundRow{"kernel", {1, 4096}},
};

// Float keys, by the same rules. A value the graphs turn into NaN would stop ggml's own checks
// or give text made of nothing: the norms divide by the root of their epsilon (a zero row
// over an epsilon of 0 is 0/0), and rotary positions raise the base to fractional powers (a
// base of 0 or below has none).
struct FloatBoundRow {
  std::string_view pattern;
  FloatBound bound;
};

constexpr std::array kFloatRows = {
    FloatBoundRow{"eps", {1e-12, 1.0}},
    FloatBoundRow{"theta", {1.0, 1e10}},
    FloatBoundRow{"emphasis", {0.0, 1.0}},
    // A filterbank's band lies within half the highest sample rate; its top above 0.
    FloatBoundRow{"f_min", {0.0, 192000.0}},
    FloatBoundRow{"f_max", {1.0, 192000.0}},
    // Noise added to the samples, of at most full scale.
    FloatBoundRow{"dither", {0.0, 1.0}},
    // Scales of a causal decoder's embeddings, attention, residuals and logits: a scale of 0
    // or below turns every step into the same token or into no number at all. (A
    // non-autoregressive text stack reads 0 as "unscaled"; its keys lie under "text.".)
    FloatBoundRow{"decoder.embedding_multiplier", {1e-6, 1e6}},
    FloatBoundRow{"decoder.attention_multiplier", {1e-6, 1e6}},
    FloatBoundRow{"decoder.residual_multiplier", {1e-6, 1e6}},
    FloatBoundRow{"decoder.logits_scaling", {1e-6, 1e6}},
    // The share of a head's dimensions that rotate.
    FloatBoundRow{"rotary_factor", {1e-6, 1.0}},
    // A frame's length in milliseconds: the run cuts the audio by it.
    FloatBoundRow{"frame_ms", {0.1, 1000.0}},
};

std::string_view last_component(std::string_view key) {
  const size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

bool row_matches(std::string_view pattern, std::string_view key) {
  if (pattern.find('.') == std::string_view::npos)
    return last_component(key).find(pattern) != std::string_view::npos;
  return key.size() >= pattern.size() && key.substr(key.size() - pattern.size()) == pattern &&
         (key.size() == pattern.size() || key[key.size() - pattern.size() - 1] == '.');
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
  for (const FloatBoundRow& row : kFloatRows) {
    if (row_matches(row.pattern, key)) return row.bound;
  }
  return {-HUGE_VAL, HUGE_VAL};
}

IntBound int_key_bound(std::string_view key) {
  for (const BoundRow& row : kRows) {
    if (row_matches(row.pattern, key)) return row.bound;
  }
  return {0, kMaxDefault};
}

bool int_key_is_token_id(std::string_view key) {
  return last_component(key).ends_with("_id");
}

bool int_key_in_bound(std::string_view key, int64_t value) {
  const IntBound bound = int_key_bound(key);
  return value >= bound.lo && value <= bound.hi;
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
