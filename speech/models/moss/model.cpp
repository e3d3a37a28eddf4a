/*
 * Loads a moss model in a fixed order: metadata tables, hyperparameters, consistency checks
 * against the tokenizer, the front end, the weights and finally the fused gate and up projections.
 * Later steps use what earlier ones stored in the model, so they cannot be swapped freely. A
 * unique_ptr owns the model until the end, so a failing step destroys the partly filled object and
 * the caller's pointer stays null.
 */
#include "speech/models/moss/model.h"

#include <memory>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::moss {
namespace {

constexpr const char* kFamily = "moss";
constexpr const char* kDefaultVariant = "moss-transcribe-diarize";

// n_fft and win_length get their range check here, since the hyperparameter validation leaves them
// out.
transcribe_status build_frontend(const ModelMeta* meta, MossModel& model) {
  const MossHParams& h = model.hparams;
  if (h.n_fft < 2 || h.win_length < 1)
    return load_fail("%s: frontend n_fft (%d) and win_length (%d) must be positive", kFamily, h.n_fft,
                     h.win_length);
  return make_mel_frontend(meta, kFamily, mel_config_from(h), model.frontend);
}

// The lambda binds the tensors to model.weights once a ggml context exists. It takes hparams as
// input, so these must already be read and validated.
transcribe_status load_weights(const ModelMeta* meta, const transcribe_model_load_params* params,
                               MossModel& model) {
  return place_weights(
      meta, params, kFamily, model, {model.weight_ctx, model.selection, model.weight_buffer},
      [&](ggml_context* ctx) { return load_tensors(ctx, model.hparams, model.weights); },
      "moss: ggml_backend_alloc_ctx_tensors failed");
}

// Reads the decoder layers that load_weights filled and keeps the fused tensors in gate_up, apart
// from the weights.
transcribe_status pack_decoder_gate_up(MossModel& model) {
  return causal_lm::pack_layers_gate_up(model.selection.primary, model.hparams.hidden_size,
                                        model.hparams.intermediate_size, model.weights.dec_layers,
                                        model.gate_up, kFamily);
}

}  // namespace

// Also runs for a load that failed early, so gate_up may never have been filled.
MossModel::~MossModel() {
  // Buffers first; the family model then frees the weights and the backends they live on.
  causal_lm::packed_free(gate_up);
}

void set_capability_defaults(MossModel& model) {
  set_audio_language_capabilities(model, TRANSCRIBE_TIMESTAMPS_SEGMENT, false);
  model.capabilities.max_audio_ms = 0;
  // The enum value is a bit number, and the OR keeps feature bits that are already set.
  model.features |= 1ull << TRANSCRIBE_FEATURE_DIARIZATION;
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<MossModel>();
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;
  model->backend_name.clear();
  set_capability_defaults(*model);
  TRANSCRIBE_TRY(read_model_tables(meta, *model, &model->tokenizer));
  // A wrong type only draws a warning because the prompt is built from the token arrays, not from
  // this template.
  if (gguf_kv_try_str(meta->gguf, "tokenizer.chat_template", &model->chat_template) == 2)
    log_printf(TRANSCRIBE_LOG_WARN, "%s: tokenizer.chat_template has wrong type; ignored", kFamily);
  MossHParams& hp = model->hparams;
  TRANSCRIBE_TRY(read_hparams(meta->gguf, hp));
  // The decoder picks ids below vocab_size and the tokenizer turns them into text, so both must
  // cover the same range.
  if (static_cast<int64_t>(model->tokenizer.n_tokens()) != hp.vocab_size)
    return load_fail("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", kFamily,
                     static_cast<int>(model->tokenizer.n_tokens()), hp.vocab_size);
  // Without an end token the greedy loop could stop only at its cap or window.
  if (model->tokenizer.eos_token_id < 0) return load_fail("%s: GGUF tokenizer has no eos_token_id", kFamily);
  hp.eos_id = model->tokenizer.eos_token_id;
  TRANSCRIBE_TRY(check_prompt_ids(hp));
  TRANSCRIBE_TRY(build_frontend(meta, *model));
  TRANSCRIBE_TRY(load_weights(meta, params, *model));
  TRANSCRIBE_TRY(pack_decoder_gate_up(*model));
  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::moss
