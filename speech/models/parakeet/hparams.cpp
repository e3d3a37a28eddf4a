/*
 * Turns the GGUF metadata of a parakeet model into a ParakeetHparams and refuses files with values
 * the checks rule out. load_parakeet_hparams resets the struct, runs the group readers in a fixed
 * order over it and ends with validate, which sees the values of all groups together; the first
 * failure stops the chain. Style, norm and head names are mapped to enums, and an unknown name
 * ends the load instead of falling back to a default. The two subsample functions stand apart and
 * compute frame counts from their arguments alone.
 */
#include "speech/models/parakeet/hparams.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "speech/core/encoder_checks.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"

namespace transcribe::parakeet {
namespace {

constexpr const char* kFamily = "parakeet";

// Present and UINT32: stored bit for bit; absent: the default; another type: refused.
transcribe_status opt_u32(const gguf_context* g, const char* key, int32_t fallback, int32_t& field) {
  uint32_t v = 0;
  switch (gguf_kv_try_u32(g, key, &v)) {
    case 0:
      field = fallback;
      return TRANSCRIBE_OK;
    case 1:
      // Copying the bytes keeps the bit pattern: a stored 4294967295 becomes -1, which later range
      // checks see as an ordinary negative number.
      std::memcpy(&field, &v, sizeof field);
      return TRANSCRIBE_OK;
    // Passed on as a load error without a message from here; the remaining codes are reported as a
    // wrong type.
    case 3:
      return TRANSCRIBE_ERR_GGUF_LOAD;
    default:
      return load_fail("%s: optional KV \"%s\" has wrong type", kFamily, key);
  }
}

// A power of two has a single set bit, which n - 1 clears while setting the bits below it: 512 &
// 511 is 0, but 400 & 399 is 384. The n > 0 test must come first, because 0 & -1 is also 0 and
// would pass.
bool is_power_of_two(int32_t n) {
  return n > 0 && (n & (n - 1)) == 0;
}

// Needs att_context_left and att_context_right already in h, since the first pair has to repeat
// them. On success the list holds at least one complete pair.
transcribe_status read_context_choices(const gguf_context* g, ParakeetHparams& h) {
  const char* key = "stt.parakeet.encoder.att_context_size_choices";
  switch (gguf_kv_try_i32_array(g, key, &h.att_context_size_choices)) {
    case 0:
      // Without the key the single values become the only choice, so a file that sets none of the
      // three keys ends up with the one pair (-1, -1).
      h.att_context_size_choices = {h.att_context_left, h.att_context_right};
      return TRANSCRIBE_OK;
    case 2:
      return load_fail(
          "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
    default:
      break;
  }
  const std::vector<int32_t>& c = h.att_context_size_choices;
  // The empty test is needed besides the parity test: size 0 is even, and c[0] and c[1] below
  // would read past the end. A list such as {70, 13, 70} fails because its last left has no right.
  if (c.empty() || c.size() % 2 != 0)
    return load_fail(
        "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
        c.size());
  // Just the first pair is tied to the single values: with left 70 and right 13, {70, 13, 70, 6}
  // passes and {70, 6, 70, 13} is refused.
  if (c[0] != h.att_context_left || c[1] != h.att_context_right)
    return load_fail(
        "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
        "inconsistent",
        c[0], c[1], h.att_context_left, h.att_context_right);
  return TRANSCRIBE_OK;
}

// Looks at the three chunk lists in h, so it has to run after they are read; earlier, they would
// still be empty and a chunked_limited_with_rc file would be refused.
transcribe_status read_style(const gguf_context* g, ParakeetHparams& h) {
  std::string style;
  transcribe_status st =
      gguf_kv_opt_str(g, "stt.parakeet.encoder.att_context_style", kFamily, "regular", &style);
  if (st != TRANSCRIBE_OK) return st;
  if (style == "regular") {
    h.att_context_style = AttContextStyle::regular;
  } else if (style == "chunked_limited") {
    h.att_context_style = AttContextStyle::chunked_limited;
  } else if (style == "chunked_limited_with_rc") {
    h.att_context_style = AttContextStyle::chunked_limited_with_rc;
    // One empty list is enough to refuse the file. The lengths are not compared, so the three
    // lists may differ in size.
    if (h.att_chunk_left_choices.empty() || h.att_chunk_chunk_choices.empty() ||
        h.att_chunk_right_choices.empty())
      return load_fail(
          "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
          "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
          h.att_chunk_left_choices.size(), h.att_chunk_chunk_choices.size(),
          h.att_chunk_right_choices.size());
  } else {
    return load_fail(
        "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
        "chunked_limited_with_rc)",
        style.c_str());
  }
  return TRANSCRIBE_OK;
}

// The fallbacks of the optional keys equal the defaults in ParakeetHparams; keep both in step.
// Signs and ranges are left to validate, so a layer count of 0 passes here and is refused there.
transcribe_status read_encoder(const gguf_context* g, ParakeetHparams& h) {
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.encoder.n_layers", kFamily, h.n_layers));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.encoder.d_model", kFamily, h.d_model));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.encoder.n_heads", kFamily, h.n_heads));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.encoder.d_ff", kFamily, h.d_ff));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.encoder.conv_kernel", kFamily, h.conv_kernel));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_bits(g, "stt.parakeet.encoder.subsampling_factor", kFamily, h.subsampling_factor));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.encoder.subsampling_channels", kFamily,
                                          h.subsampling_channels));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_bits(g, "stt.parakeet.encoder.pos_emb_max_len", kFamily, h.pos_emb_max_len));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.parakeet.encoder.use_bias", kFamily, false, &h.use_bias));
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.parakeet.encoder.xscaling", kFamily, false, &h.xscaling));
  // Both context values come before read_context_choices, which copies them or compares against
  // them.
  TRANSCRIBE_TRY(
      gguf_kv_opt_i32(g, "stt.parakeet.encoder.att_context_left", kFamily, -1, &h.att_context_left));
  TRANSCRIBE_TRY(
      gguf_kv_opt_i32(g, "stt.parakeet.encoder.att_context_right", kFamily, -1, &h.att_context_right));
  TRANSCRIBE_TRY(read_context_choices(g, h));
  TRANSCRIBE_TRY(
      read_i32_array_opt(g, "stt.parakeet.encoder.att_chunk_left_choices", h.att_chunk_left_choices));
  TRANSCRIBE_TRY(
      read_i32_array_opt(g, "stt.parakeet.encoder.att_chunk_chunk_choices", h.att_chunk_chunk_choices));
  TRANSCRIBE_TRY(
      read_i32_array_opt(g, "stt.parakeet.encoder.att_chunk_right_choices", h.att_chunk_right_choices));
  TRANSCRIBE_TRY(read_style(g, h));
  TRANSCRIBE_TRY(
      gguf_kv_opt_i32(g, "stt.parakeet.encoder.conv_context_left", kFamily, -1, &h.conv_context_left));
  TRANSCRIBE_TRY(
      gguf_kv_opt_i32(g, "stt.parakeet.encoder.conv_context_right", kFamily, -1, &h.conv_context_right));
  std::string norm;
  TRANSCRIBE_TRY(gguf_kv_opt_str(g, "stt.parakeet.encoder.conv_norm_type", kFamily, "batch_norm", &norm));
  // The match is exact, including case. The result matters beyond this file: parakeet_load folds
  // batch norms only for ConvNormType::batch_norm.
  if (norm == "batch_norm") {
    h.conv_norm_type = ConvNormType::batch_norm;
  } else if (norm == "layer_norm") {
    h.conv_norm_type = ConvNormType::layer_norm;
  } else {
    return load_fail("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                     norm.c_str());
  }
  TRANSCRIBE_TRY(gguf_kv_opt_i32(g, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kFamily, 0,
                                 &h.pre_encode_cache_size));
  TRANSCRIBE_TRY(gguf_kv_opt_i32(g, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kFamily, 0,
                                 &h.drop_extra_pre_encoded));
  TRANSCRIBE_TRY(gguf_kv_opt_i32(g, "stt.parakeet.encoder.streaming.sampling_frames_first", kFamily, 0,
                                 &h.sampling_frames_first));
  return TRANSCRIBE_OK;
}

// The head kind decides which further keys are required. A file without head_kind counts as tdt
// and must therefore carry the predictor, joint and durations keys.
transcribe_status read_head(const gguf_context* g, ParakeetHparams& h) {
  std::string kind;
  TRANSCRIBE_TRY(gguf_kv_opt_str(g, "stt.parakeet.head_kind", kFamily, "tdt", &kind));
  if (kind == "tdt") {
    h.head_kind = ParakeetHeadKind::tdt;
  } else if (kind == "rnnt") {
    h.head_kind = ParakeetHeadKind::rnnt;
  } else if (kind == "ctc") {
    h.head_kind = ParakeetHeadKind::ctc;
    // A ctc head returns before the predictor and joint keys, so those fields keep their zero
    // defaults; validate skips them because is_transducer() is false.
    h.tdt_durations.clear();
    h.max_symbols = 0;
    return TRANSCRIBE_OK;
  } else {
    return load_fail("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", kind.c_str());
  }
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.predictor.hidden", kFamily, h.pred_hidden));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.predictor.n_layers", kFamily, h.pred_n_layers));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.predictor.vocab", kFamily, h.pred_vocab));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.joint.hidden", kFamily, h.joint_hidden));
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.joint.num_extra_outputs", kFamily,
                                          h.joint_num_extra_outputs));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.parakeet.joint.activation", kFamily, &h.joint_activation));
  // An rnnt head uses the fixed limit of 10 and ignores the tdt keys, even if the file has them.
  // Its joint.num_extra_outputs is still read above, as validate requires it to be 0.
  if (h.head_kind == ParakeetHeadKind::rnnt) {
    h.tdt_durations.clear();
    h.max_symbols = 10;
    return TRANSCRIBE_OK;
  }
  // Anything but 1 fails, so an absent key and a wrong type share one message. The contents of the
  // list are checked in validate.
  if (gguf_kv_try_i32_array(g, "stt.parakeet.tdt.durations", &h.tdt_durations) != 1)
    return load_fail(
        "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
  return opt_u32(g, "stt.parakeet.tdt.max_symbols", 10, h.max_symbols);
}

// ParakeetHparams derives from FrontendGeometry, so h itself is passed to be filled, with the
// three text settings as separate outputs. Ranges and accepted words are checked in validate, once
// f_min and f_max are both known.
transcribe_status read_frontend(const gguf_context* g, ParakeetHparams& h) {
  const FamilyKeys k(g, kFamily);
  TRANSCRIBE_TRY(read_frontend_geometry(k, h, h.frontend_type, h.window, h.normalize));
  TRANSCRIBE_TRY(k.f32("stt.frontend.dither", h.dither));
  TRANSCRIBE_TRY(k.f32("stt.frontend.pre_emphasis", h.pre_emphasis));
  TRANSCRIBE_TRY(k.f32("stt.frontend.f_min", h.f_min));
  return k.f32("stt.frontend.f_max", h.f_max);
}

// Unlike the other groups, prompts are checked right here, because the rules apply only when the
// file turns prompts on.
transcribe_status read_prompts(const gguf_context* g, ParakeetHparams& h) {
  TRANSCRIBE_TRY(opt_u32(g, "stt.parakeet.prompt.num_prompts", 0, h.num_prompts));
  // An absent key gives 0, and a stored value of 2^31 or more gives a negative number. Both are
  // set to 0, which leaves prompts off and the other prompt keys unread.
  if (h.num_prompts < 1) {
    h.num_prompts = 0;
    return TRANSCRIBE_OK;
  }
  TRANSCRIBE_TRY(gguf_kv_require_int_bits(g, "stt.parakeet.prompt.hidden", kFamily, h.prompt_hidden));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.parakeet.prompt.field", kFamily, &h.prompt_field));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.parakeet.prompt.activation", kFamily, &h.prompt_activation));
  switch (gguf_kv_try_str_array(g, "stt.parakeet.prompt.dictionary.locales", &h.prompt_locales)) {
    case 0:
      return load_fail(
          "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    case 2:
      return load_fail(
          "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    default:
      break;
  }
  switch (gguf_kv_try_i32_array(g, "stt.parakeet.prompt.dictionary.indices", &h.prompt_indices)) {
    case 0:
      return load_fail(
          "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    case 2:
      return load_fail(
          "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    default:
      break;
  }
  // The two arrays are parallel: locale i belongs to index i, so a length difference would leave
  // entries without a partner.
  if (h.prompt_locales.size() != h.prompt_indices.size())
    return load_fail("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                     h.prompt_locales.size(), h.prompt_indices.size());
  if (h.prompt_activation != "relu")
    return load_fail("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                     h.prompt_activation.c_str());
  if (h.prompt_hidden < 1) return load_fail("parakeet: prompt.hidden must be > 0 (got %d)", h.prompt_hidden);
  // With num_prompts = 128 the index 127 passes and 128 is refused. Repeats are allowed, so
  // several locales may share one index.
  for (int32_t index : h.prompt_indices) {
    if (index < 0 || index >= h.num_prompts)
      return load_fail("parakeet: prompt dictionary index %d out of range [0, %d)", index, h.num_prompts);
  }
  TRANSCRIBE_TRY(opt_u32(g, "stt.parakeet.prompt.auto_id", -1, h.prompt_auto_id));
  // Only the upper bound is tested, because the fallback -1 has to pass.
  if (h.prompt_auto_id >= h.num_prompts)
    return load_fail("parakeet: prompt.auto_id %d out of range [0, %d)", h.prompt_auto_id, h.num_prompts);
  return TRANSCRIBE_OK;
}

// An absent or empty layer list leaves the speaker kernels off, and then neither spk_kernel_type
// nor add_bg_spk_kernel is read.
transcribe_status read_speaker_kernels(const gguf_context* g, ParakeetHparams& h) {
  if (gguf_kv_try_i32_array(g, "stt.parakeet.encoder.spk_kernel_layers", &h.spk_kernel_layers) == 2)
    return load_fail(
        "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
  if (h.spk_kernel_layers.empty()) return TRANSCRIBE_OK;
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.parakeet.encoder.spk_kernel_type", kFamily, &h.spk_kernel_type));
  if (h.spk_kernel_type != "ff")
    return load_fail("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                     h.spk_kernel_type.c_str());
  // A single entry other than 0 refuses the whole file, so {0} passes and {0, 5} does not.
  for (int32_t layer : h.spk_kernel_layers) {
    if (layer != 0)
      return load_fail(
          "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
  }
  return gguf_kv_opt_bool(g, "stt.parakeet.encoder.add_bg_spk_kernel", kFamily, false, &h.add_bg_spk_kernel);
}

// Runs last, as several checks compare values from different keys. It changes nothing in h; a new
// field with a limit on its range belongs here unless its reader checks it.
transcribe_status validate(const ParakeetHparams& h) {
  if (h.n_layers < 1 || h.d_model < 1 || h.n_heads < 1 || h.d_ff < 1 || h.conv_kernel < 1 ||
      h.subsampling_factor < 1 || h.subsampling_channels < 1)
    return load_fail("parakeet: encoder hparams must be positive");
  TRANSCRIBE_TRY(check_encoder_heads(kFamily, h.d_model, h.n_heads));
  if (h.is_transducer()) {
    // The vocabulary needs at least 2 entries because the blank takes the last id, which leaves at
    // least one real token.
    if (h.pred_hidden < 1 || h.pred_n_layers < 1 || h.pred_vocab < 2)
      return load_fail("parakeet: predictor hparams must be positive");
    if (h.joint_hidden < 1 || h.joint_num_extra_outputs < 0)
      return load_fail("parakeet: joint hparams invalid");
    if (h.joint_activation != "relu" && h.joint_activation != "sigmoid" && h.joint_activation != "tanh")
      return load_fail(
          "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
          h.joint_activation.c_str());
    // An rnnt joint has outputs for the vocabulary alone; extra outputs are accepted only with
    // durations to match them, as in the tdt branch below.
    if (h.head_kind == ParakeetHeadKind::rnnt && h.joint_num_extra_outputs != 0)
      return load_fail("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                       h.joint_num_extra_outputs);
    if (h.head_kind == ParakeetHeadKind::tdt) {
      if (h.tdt_durations.empty())
        return load_fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
      // Each duration has its own joint output: {0, 1, 2, 3, 4} requires num_extra_outputs = 5.
      // The cast to a signed 64-bit type avoids comparing an unsigned size with an int32_t.
      if (static_cast<int64_t>(h.tdt_durations.size()) != h.joint_num_extra_outputs)
        return load_fail(
            "parakeet: stt.parakeet.tdt.durations length (%zu) must equal "
            "stt.parakeet.joint.num_extra_outputs "
            "(%d)",
            h.tdt_durations.size(), h.joint_num_extra_outputs);
      for (int32_t d : h.tdt_durations) {
        if (d < 0) return load_fail("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
      }
      // Catches stored values of 2^31 or more, which opt_u32 turned negative.
      if (h.max_symbols < 0)
        return load_fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", h.max_symbols);
    }
  }
  if (h.num_mels < 1 || h.sample_rate < 1 || h.n_fft < 1 || h.win_length < 1 || h.hop_length < 1)
    return load_fail("parakeet: frontend dimensions must be positive");
  // The window has to fit into one FFT: 400 samples with n_fft 512 pass, 600 do not.
  if (h.win_length > h.n_fft)
    return load_fail("parakeet: frontend win_length (%d) > n_fft (%d)", h.win_length, h.n_fft);
  // Written as a negated condition so that NaN is refused too: any comparison with NaN is false,
  // whereas f_min < 0 || f_min >= f_max would let it through. The dither check below works the
  // same way.
  if (!(h.f_min >= 0.0f && h.f_min < h.f_max))
    return load_fail("parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(h.f_min),
                     static_cast<double>(h.f_max));
  if (!(h.dither >= 0.0f))
    return load_fail("parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(h.dither));
  TRANSCRIBE_TRY(check_single_value_settings(
      kFamily, {{"type", h.frontend_type, "mel"}, {"window", h.window, "hann", " is implemented"}}));
  if (h.normalize != "per_feature" && h.normalize != "none")
    return load_fail(
        "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
        h.normalize.c_str());
  // Being positive is not enough: an n_fft of 400 passes the checks above and fails here.
  if (!is_power_of_two(h.n_fft))
    return load_fail("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", h.n_fft);
  return TRANSCRIBE_OK;
}

}  // namespace

// Outside the unnamed namespace because the header declares it for other files; that declaration
// also lets read_encoder call it above this definition.
transcribe_status read_i32_array_opt(const gguf_context* gguf, const char* key, std::vector<int32_t>& out) {
  switch (gguf_kv_try_i32_array(gguf, key, &out)) {
    case 0:
      // Clearing matters when the caller reuses a vector, which would otherwise keep the entries
      // of an earlier read.
      out.clear();
      return TRANSCRIBE_OK;
    case 1:
      return TRANSCRIBE_OK;
    default:
      return load_fail("parakeet: %s has wrong type (expected int32 array)", key);
  }
}

// On failure hp keeps whatever the readers had stored by then, so use it only after TRANSCRIBE_OK.
transcribe_status load_parakeet_hparams(const gguf_context* gguf, ParakeetHparams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Several readers leave fields untouched when a feature is off, so values from an earlier load
  // would survive without this reset.
  hp = ParakeetHparams{};
  transcribe_status st = read_encoder(gguf, hp);
  if (st == TRANSCRIBE_OK) st = read_head(gguf, hp);
  if (st == TRANSCRIBE_OK) st = read_frontend(gguf, hp);
  if (st == TRANSCRIBE_OK) st = read_prompts(gguf, hp);
  if (st == TRANSCRIBE_OK) st = read_speaker_kernels(gguf, hp);
  if (st == TRANSCRIBE_OK) st = validate(hp);
  return st;
}

// Integer division makes the two forms differ only for even n: 8 frames give 5 when causal and 4
// otherwise, while 7 give 4 in both.
int32_t subsample_once(int32_t n, bool causal) {
  return causal ? n / 2 + 1 : (n - 1) / 2 + 1;
}

// Each stage rounds on its own, so the result is not simply n / 8: 100 frames go 50, 25, 13, or
// 51, 26, 14 when causal.
int32_t subsample_thrice(int32_t n, bool causal) {
  return subsample_once(subsample_once(subsample_once(n, causal), causal), causal);
}

}  // namespace transcribe::parakeet
