/*
 * Reads a canary model's hyperparameters from GGUF metadata into one CanaryHParams and rejects
 * values the model cannot run with. The readers run in sequence and fill the struct, then the
 * sizes and settings are validated, and only then are token ids compared with the vocabulary size.
 * One table of special ids drives both the reading and the later range check, so the two cannot
 * drift apart. Language codes and their token ids go into two parallel lists that must grow
 * together.
 */
#include "speech/models/canary/hparams.h"

#include "gguf.h"
#include "speech/core/conformer_hparams.h"
#include "speech/core/family_keys.h"
#include "speech/core/frontend_settings.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/hparam_bounds.h"
#include "speech/core/log.h"

namespace transcribe::canary {
namespace {

constexpr const char* kFamily = "canary";

// One row ties a GGUF key to the field that receives it. The pointer to member names a field
// without naming an object, so the table can be a compile-time constant and serve any
// CanaryHParams.
struct SpecialId {
  const char* key;
  int32_t CanaryHParams::*field;
  bool required;
};

// A new special id needs a field and a row here. The row gets it both read and range-checked,
// while a field without a row would keep its -1 and count as absent. The last column says whether
// the key must exist, not whether its value must be non-negative.
constexpr SpecialId kSpecialIds[] = {
    {"stt.canary.special.startoftranscript_id", &CanaryHParams::startoftranscript_id, true},
    {"stt.canary.special.endoftext_id", &CanaryHParams::endoftext_id, true},
    {"stt.canary.special.pad_id", &CanaryHParams::pad_id, true},
    {"stt.canary.special.startofcontext_id", &CanaryHParams::startofcontext_id, false},
    {"stt.canary.special.nospeech_id", &CanaryHParams::nospeech_id, false},
    {"stt.canary.special.pnc_id", &CanaryHParams::pnc_id, false},
    {"stt.canary.special.nopnc_id", &CanaryHParams::nopnc_id, false},
    {"stt.canary.special.itn_id", &CanaryHParams::itn_id, false},
    {"stt.canary.special.noitn_id", &CanaryHParams::noitn_id, false},
    {"stt.canary.special.timestamp_id", &CanaryHParams::timestamp_id, false},
    {"stt.canary.special.notimestamp_id", &CanaryHParams::notimestamp_id, false},
    {"stt.canary.special.diarize_id", &CanaryHParams::diarize_id, false},
    {"stt.canary.special.nodiarize_id", &CanaryHParams::nodiarize_id, false},
    {"stt.canary.special.spkchange_id", &CanaryHParams::spkchange_id, false},
    {"stt.canary.special.audioseparator_id", &CanaryHParams::audioseparator_id, false},
    {"stt.canary.special.transcribe_id", &CanaryHParams::transcribe_id, false},
    {"stt.canary.special.translate_id", &CanaryHParams::translate_id, false},
};

// A special id as canary reads it: a UINT32 of 2^31 and above (a converter's uint32(-1) for
// "none") reads as the negative id it is as an int32, which counts as absent, instead of meeting
// the shared reader's bound; any other value as gguf_kv_try_int reads it.
int try_special_id(const gguf_context* g, const char* key, int32_t* out) {
  const int64_t id = gguf_find_key(g, key);
  // The type test comes before the value is fetched because gguf_get_val_u32 may only be used on a
  // UINT32 entry. For example, 4294967295 becomes -1 and 2147483648 becomes -2147483648, while
  // 2147483647 still fits and goes to the shared reader.
  if (id >= 0 && gguf_get_kv_type(g, id) == GGUF_TYPE_UINT32 && gguf_get_val_u32(g, id) > INT32_MAX) {
    *out = static_cast<int32_t>(gguf_get_val_u32(g, id));
    return 1;
  }
  return gguf_kv_try_int(g, key, out);
}

transcribe_status read_special_ids(const gguf_context* g, CanaryHParams& h) {
  for (const SpecialId& id : kSpecialIds) {
    // h.*id.field reads as h.*(id.field): the row's member pointer applied to this h, passed by
    // reference so that the reader writes straight into the struct.
    TRANSCRIBE_TRY(id.required ? read_required_special_id(g, id.key, h.*id.field)
                               : read_optional_special_id(g, id.key, h.*id.field));
  }
  return TRANSCRIBE_OK;
}

// Every id the prompts embed must index the decoder's embedding. Every prompt starts with the
// start-of-transcript token; any other id is absent when negative.
transcribe_status check_special_ids(const CanaryHParams& h) {
  for (const SpecialId& id : kSpecialIds) {
    // The start token is checked even when negative, so -1 fails there. Another required id stored
    // as 4294967295 passes the required reader as -1 and is skipped here; for endoftext_id the
    // tokenizer check later decides whether some stop token exists.
    if (id.field == &CanaryHParams::startoftranscript_id || h.*id.field >= 0)
      TRANSCRIBE_TRY(check_token_id(kFamily, id.key, h.*id.field, h.vocab_size));
  }
  // These ids are already non-negative, since the table reader drops negative ones, so no absent
  // case is needed. Index i is valid in both lists because they are filled in pairs.
  for (size_t i = 0; i < h.lang_token_ids.size(); ++i) {
    const std::string key = "stt.canary.special.lang." + h.lang_codes[i] + "_id";
    TRANSCRIBE_TRY(check_token_id(kFamily, key.c_str(), h.lang_token_ids[i], h.vocab_size));
  }
  return TRANSCRIBE_OK;
}

// Candidates from the tokenizer's language codes, then the file's languages, each once;
// a code without its "stt.canary.special.lang.<code>_id" key, or with a negative id, is left out.
transcribe_status read_language_table(const gguf_context* g, CanaryHParams& h) {
  std::vector<std::string> candidates;
  std::vector<std::string> list;
  // Only a result of 1 adds candidates, so a file may give either list, both or neither.
  if (gguf_kv_try_str_array(g, "stt.canary.tokenizer.lang_codes", &list) == 1)
    candidates.insert(candidates.end(), list.begin(), list.end());
  list.clear();
  if (gguf_kv_try_str_array(g, "general.languages", &list) == 1)
    candidates.insert(candidates.end(), list.begin(), list.end());
  h.lang_codes.clear();
  h.lang_token_ids.clear();
  for (size_t i = 0; i < candidates.size(); ++i) {
    bool seen = false;
    // Looks back over all earlier candidates, including those that were dropped, so a repeated
    // code is never looked up twice. With tokenizer codes en, de and file languages de, fr, the
    // candidates are en, de, de, fr and the second de is skipped. The tokenizer's order therefore
    // wins.
    for (size_t j = 0; j < i && !seen; ++j) seen = candidates[j] == candidates[i];
    if (seen) continue;
    const std::string key = "stt.canary.special.lang." + candidates[i] + "_id";
    int32_t id = -1;
    // The continue statements move on to the next candidate, while break only leaves the switch.
    // Both pushes sit in one case, which keeps the lists the same length. Result 3 fails the load
    // without a message here, unlike a wrong type.
    switch (try_special_id(g, key.c_str(), &id)) {
      case 0:
        continue;
      case 1:
        if (id < 0) continue;
        h.lang_codes.push_back(candidates[i]);
        h.lang_token_ids.push_back(id);
        break;
      case 3:
        return TRANSCRIBE_ERR_GGUF_LOAD;
      default:
        return load_fail("%s: %s wrong type", kFamily, key.c_str());
    }
  }
  h.translation_pairs.clear();
  // A missing key is fine and leaves the list empty, but a wrong type fails the load. The entries
  // are stored as they are, without checking their form or their languages.
  if (gguf_kv_try_str_array(g, "stt.translation.pairs", &h.translation_pairs) == 2)
    return load_fail("%s: stt.translation.pairs wrong type", kFamily);
  return TRANSCRIBE_OK;
}

// Only reads the values. Whether the type, window, normalization, FFT size and padding are
// supported is decided later in validate.
transcribe_status read_frontend(const gguf_context* g, CanaryHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(read_frontend_geometry(k, h, h.frontend_type, h.window, h.normalize));
  return read_frontend_shaping(k, h);
}

transcribe_status validate(const CanaryHParams& h) {
  TRANSCRIBE_TRY(validate_conformer_encoder(h, kFamily));
  // Must come before the divisibility test below, where n_heads of 0 would divide by zero. A
  // positive vocab_size is also what the token id checks and the tokenizer comparison rely on.
  if (h.dec.n_layers < 1 || h.dec.d_model < 1 || h.dec.n_heads < 1 || h.dec.d_ff < 1 ||
      h.dec.max_position < 1 || h.vocab_size < 1)
    return load_fail("canary: decoder hparams must be positive");
  // Attention splits the width evenly between heads: 1024 over 8 heads gives 128 each, while 1024
  // over 10 leaves 4 and is refused.
  if (h.dec.d_model % h.dec.n_heads != 0)
    return load_fail("canary: decoder d_model (%d) not divisible by n_heads (%d)", h.dec.d_model,
                     h.dec.n_heads);
  TRANSCRIBE_TRY(validate_decoder_activation(h.activation, kFamily));
  TRANSCRIBE_TRY(
      check_single_value_settings(kFamily, {{"type", h.frontend_type, "mel"}, {"window", h.window, "hann"}}));
  if (h.normalize != "per_feature")
    return load_fail("canary: unsupported frontend normalize \"%s\"", h.normalize.c_str());
  // A power of two has a single bit set, so it shares no bit with the number below it: 512 & 511
  // is 0, but 400 & 399 is 384. The test for less than 1 is needed because 0 would pass the bit
  // test.
  if (h.n_fft < 1 || (h.n_fft & (h.n_fft - 1)) != 0)
    return load_fail("canary: frontend n_fft (%d) must be a power of 2", h.n_fft);
  if (!is_one_of(h.pad_mode, {"reflect", "constant"}))
    return load_fail("canary: unsupported frontend pad_mode \"%s\"", h.pad_mode.c_str());
  if (!is_one_of(h.prompt_format, {"canary", "canary2"}))
    return load_fail("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                     h.prompt_format.c_str());
  // The decoder's cross-attention reads encoder rows of its own width.
  if (!h.encoder_decoder_proj && h.enc_d_model != h.dec.d_model)
    return load_fail(
        "canary: encoder d_model (%d) != decoder d_model (%d) without an encoder-decoder projection",
        h.enc_d_model, h.dec.d_model);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_required_special_id(const gguf_context* g, const char* key, int32_t& out) {
  // Success means the key exists with a readable integer. The value itself may still be negative,
  // and range checks wait until the vocabulary size has been validated.
  switch (try_special_id(g, key, &out)) {
    case 1:
      return TRANSCRIBE_OK;
    case 0:
      return load_fail("%s: required special-token KV missing: %s", kFamily, key);
    case 3:
      return TRANSCRIBE_ERR_GGUF_LOAD;
    default:
      return load_fail("%s: special-token KV %s has wrong type", kFamily, key);
  }
}

transcribe_status read_optional_special_id(const gguf_context* g, const char* key, int32_t& out) {
  // Set before reading, so a missing key yields -1 whatever the caller's variable held.
  out = -1;
  switch (try_special_id(g, key, &out)) {
    case 0:
    case 1:
      return TRANSCRIBE_OK;
    case 3:
      return TRANSCRIBE_ERR_GGUF_LOAD;
    default:
      return load_fail("%s: optional special-token KV %s has wrong type", kFamily, key);
  }
}

// With 5000 positions, subsampling 8, hop 160 and 16000 Hz, the formula in the header gives 400000
// ms. Its product reaches 6400000000 on the way, beyond 32 bits.
uint64_t max_audio_ms_for(const CanaryHParams& h) {
  return conformer_max_audio_ms(h);
}

transcribe_status load_canary_hparams(const gguf_context* g, CanaryHParams& h) {
  const FamilyKeys k{g, kFamily};
  TRANSCRIBE_TRY(read_conformer_encoder_keys(g, "stt.canary.encoder", kFamily, false, h));
  TRANSCRIBE_TRY(read_decoder_dims(k, "stt.canary.decoder.", {"d_model", "d_ff", "max_position"}, h.dec));
  TRANSCRIBE_TRY(k.int32("stt.canary.decoder.vocab_size", h.vocab_size));
  TRANSCRIBE_TRY(k.str("stt.canary.decoder.activation", h.activation));
  // The second argument is the value used when the key is missing, so a file without these
  // switches gets pre-normalization on and the others off.
  TRANSCRIBE_TRY(k.opt_bool("stt.canary.decoder.pre_ln", true, h.pre_ln));
  TRANSCRIBE_TRY(
      k.opt_bool("stt.canary.decoder.learn_positional_encodings", false, h.learn_positional_encodings));
  TRANSCRIBE_TRY(k.opt_bool("stt.canary.decoder.encoder_decoder_proj", false, h.encoder_decoder_proj));
  TRANSCRIBE_TRY(k.str("stt.canary.tokenizer.prompt_format", h.prompt_format));
  TRANSCRIBE_TRY(k.opt_bool("stt.canary.tokenizer.single_sp", false, h.single_sp));
  TRANSCRIBE_TRY(read_special_ids(g, h));
  TRANSCRIBE_TRY(read_language_table(g, h));
  TRANSCRIBE_TRY(read_frontend(g, h));
  // Runs once every field is filled, since it compares encoder, decoder and frontend values with
  // each other and with the supported settings.
  TRANSCRIBE_TRY(validate(h));
  // Comes last because it bounds ids by vocab_size, which validate has just shown to be positive.
  return check_special_ids(h);
}

}  // namespace transcribe::canary
