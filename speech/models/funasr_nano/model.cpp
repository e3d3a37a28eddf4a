/*
 * Builds a ready-to-run model from GGUF metadata in one fixed sequence: tables and tokenizer, chat
 * tokens, hyperparameters, weights, fused decoder projections, front end. The steps fill fields of
 * one shared FunAsrNanoModel that later steps read, so their order matters. The first step that
 * fails ends the load with its status. Until the last line of load the model is held by a
 * unique_ptr, so an early return destroys whatever was built so far.
 */
#include "speech/models/funasr_nano/model.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kFamily = "funasr_nano";
constexpr const char* kDefaultVariant = "fun-asr-nano-2512";

transcribe_status read_tokenizer_ids(FunAsrNanoModel& model) {
  FunAsrNanoHParams& hp = model.hparams;
  hp.bos_id = model.tokenizer.bos_token_id;
  hp.eos_id = model.tokenizer.eos_token_id;
  hp.vocab_size = static_cast<int32_t>(model.tokenizer.n_tokens());
  // Prompt ids go from the tokenizer into the decoder and generated ids come back the other way,
  // so both sides must count the same vocabulary.
  if (hp.vocab_size != hp.dec_vocab_size)
    return load_fail("funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.vocab_size,
                     hp.dec_vocab_size);
  // The decode loop stops on this id; a negative one would match no generated token and each run
  // would go on to its limit. bos_id is left unchecked because build_prompt adds no such token.
  if (hp.eos_id < 0) return load_fail("funasr_nano: GGUF tokenizer has no eos_token_id");
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(const ModelMeta* meta, const transcribe_model_load_params* params,
                               FunAsrNanoModel& model) {
  // The lambda sizes the tensors from model.hparams, so read_hparams must have run before this.
  return place_weights(
      meta, params, kFamily, model, {model.weight_ctx, model.selection, model.weight_buffer},
      [&](ggml_context* ctx) { return load_tensors(ctx, model.hparams, model.weights); },
      "funasr_nano: ggml_backend_alloc_ctx_tensors failed");
}

transcribe_status pack_decoder_gate_up(FunAsrNanoModel& model) {
  return causal_lm::pack_layers_gate_up(model.selection.primary, model.hparams.hidden_size,
                                        model.hparams.intermediate_size, model.weights.dec_layers,
                                        model.gate_up, kFamily);
}

transcribe_status build_frontend(FunAsrNanoModel& model) {
  const FunAsrNanoHParams& h = model.hparams;
  FbankFrontendConfig config;
  config.num_mels = h.num_mels;
  config.sample_rate = h.sample_rate;
  config.frame_length = h.win_length;
  config.frame_shift = h.hop_length;
  config.lfr_m = h.lfr_m;
  config.lfr_n = h.lfr_n;
  // Has to be the encoder's input width, since encode_utterance expects T_lfr * enc_d_input floats
  // from the front end.
  config.feature_dim = h.enc_d_input;
  config.upscale_samples = h.upscale_samples;
  config.apply_cmvn = h.apply_cmvn;
  model.frontend = fbank_frontend_make_unique(std::move(config));
  // A front end that cannot run (CMVN asked for without statistics, impossible framing)
  // would turn every utterance into "too short"; refuse the file instead.
  if (!model.frontend->valid())
    return load_fail("funasr_nano: frontend settings rejected: %s", model.frontend->error().c_str());
  return TRANSCRIBE_OK;
}

}  // namespace

FunAsrNanoModel::~FunAsrNanoModel() {
  // Buffers first; the family model then frees the weights and the backends they live on.
  causal_lm::packed_free(gate_up);
}

void set_capability_defaults(FunAsrNanoModel& model) {
  set_audio_language_capabilities(model, TRANSCRIBE_TIMESTAMPS_NONE, false);
  model.features |= 1ull << TRANSCRIBE_FEATURE_ITN;
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  // out is cleared right after this check, so a load that fails in a later step leaves the caller
  // with null and not a stale pointer.
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<FunAsrNanoModel>();
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;
  model->backend_name.clear();

  set_capability_defaults(*model);
  TRANSCRIBE_TRY(read_model_tables(meta, *model, &model->tokenizer));
  TRANSCRIBE_TRY(lookup_qwen_chat_tokens(model->tokenizer, kFamily, true, model->chat));
  TRANSCRIBE_TRY(read_hparams(meta->gguf, model->hparams));
  model->capabilities.max_audio_ms = compute_max_audio_ms(model->hparams);
  // Needs both the tokenizer and the hyperparameters, and comes before load_weights so that a
  // vocabulary mismatch is reported before any weights are placed.
  TRANSCRIBE_TRY(read_tokenizer_ids(*model));
  TRANSCRIBE_TRY(load_weights(meta, params, *model));
  // Reads the decoder layers and the primary backend, so it can only follow load_weights.
  TRANSCRIBE_TRY(pack_decoder_gate_up(*model));
  TRANSCRIBE_TRY(build_frontend(*model));
  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::funasr_nano
