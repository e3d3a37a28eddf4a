#include "speech/models/canary/model.h"

#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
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

}  // namespace

CanaryModel::CanaryModel() {
  ops = &canary_arch_ops;
}

encdec::DecoderSpec CanaryModel::decoder_spec() const {
  encdec::DecoderSpec spec;
  spec.family = kFamily;
  spec.d_model = hparams.dec.d_model;
  spec.n_heads = hparams.dec.n_heads;
  spec.relu = hparams.activation == "relu";
  spec.log_softmax = true;
  spec.layer_taps = true;
  return spec;
}

void set_canary_capabilities(CanaryModel& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = 1;
  model.features |= (1ull << 3) | (1ull << TRANSCRIBE_FEATURE_PNC);
}

transcribe_status fuse_conv_batch_norm(CanaryModel& model) {
  return model.fuse_batch_norms(model.weights.enc_layers, model.hparams.enc_d_model);
}

transcribe_status collect_pointwise_f16(CanaryModel& model) {
  return model.promote_pointwise(model.weights.enc_layers, kFamily);
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<CanaryModel>();
  model->variant = meta->variant.empty() ? kFamily : meta->variant;

  set_canary_capabilities(*model);
  model_set_languages(model.get(), {});
  TRANSCRIBE_TRY(read_tables_and_hparams(meta, *model, load_canary_hparams));
  CanaryHParams& hp = model->hparams;
  model->capabilities.max_audio_ms = max_audio_ms_for(hp);

  const size_t vocab = model->tokenizer.n_tokens();
  if (vocab > 0 && vocab != static_cast<size_t>(hp.vocab_size)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
               static_cast<int>(vocab), hp.vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  model->stop_token_id = model->tokenizer.eos_token_id >= 0 ? model->tokenizer.eos_token_id : hp.endoftext_id;
  if (model->stop_token_id < 0) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 "
        "regenerate GGUF");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  transcribe_status st =
      make_mel_frontend(meta, kFamily, mel_config_with_default_window(hp), model->frontend);
  if (st != TRANSCRIBE_OK) return st;

  st = place_family_weights(meta, params, kFamily, *model, nullptr,
                            [&](ggml_context* ctx) { return load_canary_tensors(ctx, hp, model->weights); });
  if (st != TRANSCRIBE_OK) return st;

  if (fuse_conv_batch_norm(*model) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  st = collect_pointwise_f16(*model);
  if (st != TRANSCRIBE_OK) return st;

  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::canary
