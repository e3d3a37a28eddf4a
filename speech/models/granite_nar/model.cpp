/*
 * Builds a ready GraniteNarModel from an opened GGUF file. load() works in a fixed order:
 * defaults, model tables and tokenizer, settings, front end, weights, and last the batch
 * normalisations, which are computed from the placed weights. Until the final hand-over a
 * unique_ptr owns the model, so each early return frees what was built so far.
 */
#include "speech/models/granite_nar/model.h"

#include <memory>
#include <utility>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/granite_conformer.h"
#include "speech/core/hparam_bounds.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::granite_nar {
namespace {

constexpr const char* kFamily = "granite_nar";
constexpr const char* kDefaultVariant = "granite-speech-nar";

// The mel filters span 0 Hz to half the sample rate, for example 8000 Hz at 16000 Hz, and no
// pre-emphasis is applied; these values are fixed here and not read from the file.
MelFrontendConfig frontend_config(const GraniteNarHParams& h) {
  MelFrontendConfig c;
  c.sample_rate = h.sample_rate;
  c.num_mels = h.num_mels;
  c.n_fft = h.n_fft;
  c.win_length = h.win_length;
  c.hop_length = h.hop_length;
  c.pre_emphasis = 0.0f;
  c.f_min = 0.0f;
  c.f_max = static_cast<float>(h.sample_rate) * 0.5f;
  c.pad_mode = h.pad_mode;
  c.window = h.window;
  c.normalize = h.normalize;
  return c;
}

}  // namespace

GraniteNarModel::~GraniteNarModel() {
  // Buffers first; the family model then frees the weights and the backends they live on.
  batch_norm.release();
}

void apply_model_defaults(GraniteNarModel& model) {
  set_audio_language_capabilities(model, TRANSCRIBE_TIMESTAMPS_NONE, false);
}

transcribe_status fuse_batch_norm(GraniteNarModel& model) {
  // Without encoder layers or backends there is nothing to fold, and that counts as success.
  if (model.weights.enc_layers.empty() || model.selection.backends.empty()) return TRANSCRIBE_OK;
  // The width inside the convolution module: 1024 hidden units with an expansion of 2 give 2048
  // channels. It is widened to 64 bits before the product.
  const int64_t channels = static_cast<int64_t>(model.hparams.enc_hidden) * model.hparams.conv_expansion;
  return granite_conformer::fuse_batch_norm(model.weights.enc_layers, channels,
                                            model.selection.backends.back(), kFamily, model.batch_norm);
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<GraniteNarModel>();
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;
  model->backend_name.clear();
  apply_model_defaults(*model);
  TRANSCRIBE_TRY(read_model_tables(meta, *model, &model->tokenizer));

  GraniteNarHParams& hp = model->hparams;
  TRANSCRIBE_TRY(load_hparams(meta->gguf, hp));
  hp.bos_id = model->tokenizer.bos_token_id;
  hp.eos_id = model->tokenizer.eos_token_id;
  // The end token is also the filler of the decoder's text slots, so no run could be set up
  // without it.
  if (hp.eos_id < 0) return load_fail("granite_nar: tokenizer has no eos_token_id");
  // Decoder logits are read in rows of vocab_size and the chosen ids go to the tokenizer, so both
  // must agree on the number of tokens.
  if (model->tokenizer.n_tokens() != static_cast<size_t>(hp.vocab_size))
    return load_fail("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)",
                     static_cast<int>(model->tokenizer.n_tokens()), hp.vocab_size);
  TRANSCRIBE_TRY(check_token_id(kFamily, "tokenizer.ggml.eos_token_id", hp.eos_id, hp.vocab_size));
  model->capabilities.max_audio_ms = max_audio_ms(hp);
  model->budget = decoder_budget(hp);

  TRANSCRIBE_TRY(make_mel_frontend(meta, kFamily, frontend_config(hp), model->frontend));

  // The tensor loader takes its shapes from hp, so the settings have to be complete and checked by
  // now.
  TRANSCRIBE_TRY(place_weights(
      meta, params, kFamily, *model, {model->weight_ctx, model->selection, model->weight_buffer},
      [&](ggml_context* ctx) { return load_tensors(ctx, hp, model->weights); },
      "granite_nar: alloc_ctx_tensors failed"));
  TRANSCRIBE_TRY(fuse_batch_norm(*model));

  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::granite_nar
