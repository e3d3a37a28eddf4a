/*
 * Loads the diarizer's sizes and front-end settings from GGUF metadata and refuses combinations
 * that the network code cannot run. A small reader fetches the keys one after another and
 * remembers the first failure, so the long list of reads needs a single check at its end. Only
 * then are the rules that link two values tested, since they divide by values that must have been
 * read. The remaining functions derive frame duration, mel bin counts and the log-mel
 * configuration from the filled record.
 */
#include "speech/core/diarizer/sortformer_hparams.h"

#include <cstring>

#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/mel_setup.h"

namespace transcribe::sortformer {
namespace {

// Sizes beyond this are no sortformer: refusing them keeps every product of two sizes,
// and every buffer sized from them, far inside 64 bits.
constexpr uint32_t kMaxSize = 1u << 20;

// Holds a sticky status: after the first failure every later read returns at once and leaves its
// field alone. Only the first problem is therefore logged, and callers may chain reads without
// testing each one.
struct Reader {
  const gguf_context* gguf;
  transcribe_status status = TRANSCRIBE_OK;

  int64_t find(const char* key, gguf_type type) {
    if (status != TRANSCRIBE_OK) return -1;
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) {
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: missing KV %s", key);
      status = TRANSCRIBE_ERR_GGUF_LOAD;
      return -1;
    }
    // The type must be checked before the value is fetched, because ggml's typed getters abort on
    // a mismatch instead of returning an error.
    if (gguf_get_kv_type(gguf, id) != type) {
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: KV %s has the wrong type", key);
      status = TRANSCRIBE_ERR_GGUF_LOAD;
      return -1;
    }
    return id;
  }

  // `min` is the smallest value the network can work with.
  void u32(const char* key, int32_t& field, uint32_t min = 0) {
    const int64_t id = find(key, GGUF_TYPE_UINT32);
    if (id < 0) return;
    const uint32_t v = gguf_get_val_u32(gguf, id);
    // The upper limit also makes the cast to int32_t below lossless.
    if (v < min || v > kMaxSize) {
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: KV %s = %u out of range [%u, %u]", key, v, min, kMaxSize);
      status = TRANSCRIBE_ERR_GGUF_LOAD;
      return;
    }
    field = static_cast<int32_t>(v);
  }
  void str(const char* key, std::string& field) {
    const int64_t id = find(key, GGUF_TYPE_STRING);
    if (id >= 0) field = gguf_get_val_str(gguf, id);
  }
  void f32(const char* key, float& field) {
    const int64_t id = find(key, GGUF_TYPE_FLOAT32);
    if (id >= 0) field = gguf_get_val_f32(gguf, id);
  }
  // An absent key is no error here and leaves the field's default, but a key present with another
  // type still fails through find().
  void optional_bool(const char* key, bool& field) {
    if (status != TRANSCRIBE_OK || gguf_find_key(gguf, key) < 0) return;
    const int64_t id = find(key, GGUF_TYPE_BOOL);
    if (id >= 0) field = gguf_get_val_bool(gguf, id);
  }
};

}  // namespace

// For example, a hop of 1280 samples at 16000 Hz gives 80 ms. The reader enforces a sample rate of
// at least 1, so the division is defined for a record it accepted.
double SortformerHParams::frame_ms() const {
  return static_cast<double>(frame_hop) * 1000.0 / static_cast<double>(sample_rate);
}

// Each stage halves the count and rounds up: 80 becomes 40, 20, 10, while 81 becomes 41, 21, 11.
// For inputs of at least 1 the result is at least 1.
int32_t sortformer_pre_encode_bins(int32_t num_mels) {
  int32_t n = num_mels;
  for (int i = 0; i < 3; ++i) n = (n - 1) / 2 + 1;
  return n;
}

// On failure hp may be partly filled, so it must not be used unless the status is TRANSCRIBE_OK.
transcribe_status sortformer_read_hparams(const gguf_context* gguf, SortformerHParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Reader r{gguf};
  r.u32("stt.sortformer.max_speakers", hp.max_speakers, 1);
  r.u32("stt.sortformer.frame_hop", hp.frame_hop, 1);
  r.u32("stt.sortformer.encoder.n_layers", hp.enc_n_layers, 1);
  r.u32("stt.sortformer.encoder.d_model", hp.enc_d_model, 2);
  r.u32("stt.sortformer.encoder.n_heads", hp.enc_n_heads, 1);
  r.u32("stt.sortformer.encoder.d_ff", hp.enc_d_ff);
  r.u32("stt.sortformer.encoder.conv_kernel", hp.enc_conv_kernel, 1);
  r.u32("stt.sortformer.encoder.subsampling_factor", hp.enc_subsampling_factor);
  r.u32("stt.sortformer.encoder.subsampling_channels", hp.enc_subsampling_channels, 1);
  r.u32("stt.sortformer.encoder.feat_in", hp.enc_feat_in);
  r.u32("stt.sortformer.encoder.pos_emb_max_len", hp.enc_pos_emb_max_len);
  r.str("stt.sortformer.encoder.conv_norm_type", hp.enc_conv_norm_type);
  r.u32("stt.sortformer.transformer.n_layers", hp.tf_n_layers);
  r.u32("stt.sortformer.transformer.d_model", hp.tf_d_model, 1);
  r.u32("stt.sortformer.transformer.n_heads", hp.tf_n_heads);
  r.u32("stt.sortformer.transformer.d_ff", hp.tf_d_ff, 1);
  r.str("stt.sortformer.transformer.activation", hp.tf_activation);
  r.optional_bool("stt.sortformer.transformer.pre_ln", hp.tf_pre_ln);
  r.u32("stt.frontend.num_mels", hp.num_mels, 1);
  r.u32("stt.frontend.sample_rate", hp.sample_rate, 1);
  r.u32("stt.frontend.n_fft", hp.n_fft, 1);
  r.u32("stt.frontend.win_length", hp.win_length, 1);
  r.u32("stt.frontend.hop_length", hp.hop_length, 1);
  r.str("stt.frontend.window", hp.window);
  r.str("stt.frontend.normalize", hp.normalize);
  r.f32("stt.frontend.dither", hp.dither);
  r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
  r.u32("stt.sortformer.stream.chunk_len", hp.stream_chunk_len);
  r.u32("stt.sortformer.stream.spkcache_len", hp.stream_spkcache_len);
  r.u32("stt.sortformer.stream.fifo_len", hp.stream_fifo_len);
  r.u32("stt.sortformer.stream.spkcache_update_period", hp.stream_spkcache_update_period);
  // Must come before the checks below, which would otherwise work on fields still at their zero
  // defaults and divide by zero.
  if (r.status != TRANSCRIBE_OK) return r.status;

  // The head count is read without a minimum, so zero is tested first to keep the remainder
  // defined. A width of 192 with 8 heads passes with 24 values per head; 192 with 7 is refused.
  if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0)
    return load_fail("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
                     hp.tf_n_heads);
  // sortformer_transformer_block normalizes after each residual sum, so weights meant for the
  // other order would run but give wrong probabilities.
  if (hp.tf_pre_ln) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The conformer's attention splits D into heads, and its convolution keeps the frame
  // count only with an odd kernel: other values would stop inside the graph library.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return load_fail("sortformer: d_model %d not divisible by n_heads %d", hp.enc_d_model, hp.enc_n_heads);
  if (hp.enc_conv_kernel % 2 == 0)
    return load_fail("sortformer: conv_kernel %d must be odd (d_model %d)", hp.enc_conv_kernel,
                     hp.enc_d_model);
  return TRANSCRIBE_OK;
}

// Pre-emphasis and normalization follow the file, and the geometry comes from the shared helper.
// The frequency range, window, padding and frame rounding are fixed here, whatever the file says.
MelFrontendConfig sortformer_frontend_config(const SortformerHParams& hp) {
  MelFrontendConfig c = mel_config_geometry(hp);
  c.pre_emphasis = hp.pre_emphasis;
  c.normalize = hp.normalize;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.window = "hann_symmetric";
  c.pad_mode = "constant";
  c.ceil_frames = true;
  return c;
}

}  // namespace transcribe::sortformer
