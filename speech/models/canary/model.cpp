/*
 * Connects canary to the shared encoder-decoder loading code. The load function passes along a
 * constant table of this family's callbacks, which set capabilities, read hyperparameters, bound
 * the audio length, check the tokenizer and load tensors. The model object carries the family's
 * operation table from construction on, and its decoder spec is derived from the hyperparameters
 * when asked for.
 */
#include "speech/models/canary/model.h"

#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/encdec_family.h"
#include "speech/core/encdec_load.h"
#include "speech/core/family_model.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::canary {
namespace {

constexpr const char* kFamily = "canary";

void set_capabilities(CanaryModel& model) {
  model.capabilities.translate = 1;
  // The 64-bit one keeps the shift valid for feature numbers above 31, and the OR leaves bits
  // already set in place.
  model.features |= 1ull << TRANSCRIBE_FEATURE_PNC;
  model_set_languages(&model, {});
}

// The tokenizer agrees with the decoder's vocabulary and names the token that stops it.
transcribe_status check_tokenizer(CanaryModel& model) {
  const CanaryHParams& hp = model.hparams;
  const size_t vocab = model.tokenizer.n_tokens();
  // An empty tokenizer skips the comparison. The cast is sound because validation has already
  // required vocab_size to be at least 1.
  if (vocab > 0 && vocab != static_cast<size_t>(hp.vocab_size)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
               static_cast<int>(vocab), hp.vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The tokenizer's own end token wins. With eos 3 and endoftext 7 the stop token is 3, with eos
  // -1 it is 7, and with both negative the load fails.
  model.stop_token_id = model.tokenizer.eos_token_id >= 0 ? model.tokenizer.eos_token_id : hp.endoftext_id;
  if (model.stop_token_id < 0) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 "
        "regenerate GGUF");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// A failed fold is the backend's failure.
constexpr encdec::FamilyLoad<CanaryModel, CanaryHParams, CanaryWeights> kLoad{
    kFamily,          kFamily,         set_capabilities,    load_canary_hparams,
    max_audio_ms_for, check_tokenizer, load_canary_tensors, true};

}  // namespace

CanaryModel::CanaryModel() {
  ops = &canary_arch_ops;
}

encdec::DecoderSpec CanaryModel::decoder_spec() const {
  // Needs loaded hyperparameters, because before that the activation is an empty string and the
  // sizes are not the file's.
  encdec::DecoderSpec spec = encdec::decoder_spec_for(kFamily, hparams.dec, hparams.activation, true);
  spec.layer_taps = true;
  return spec;
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  return encdec::load_family(meta, params, out, kLoad);
}

}  // namespace transcribe::canary
