/*
 * Loads a model by running a fixed chain of steps on one object, each step using what earlier ones
 * stored in it. Metadata and tokenizer come first, then the token ids and prompt pieces that
 * depend on them, the mel front-end, the weights, and finally the rewriting of those weights into
 * faster forms. A unique_ptr owns the model until the last step hands it out, so a failure
 * anywhere frees whatever was built and the caller's pointer stays null.
 */
#include "speech/models/canary_qwen/model.h"

#include <memory>
#include <string>
#include <utility>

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

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kFamily = "canary_qwen";
constexpr const char* kDefaultVariant = "canary-qwen-2.5b";

MelFrontendConfig frontend_config(const CanaryQwenHParams& h) {
  MelFrontendConfig c = mel_config_with_default_window(h);
  c.normalize = h.normalize;
  // No window key is among the hyperparameters, so the window is set here for each model, while
  // the normalization mode comes from the file.
  c.window = "hann_symmetric";
  c.global_log_mel_max = 1.5f;
  return c;
}

transcribe_status build_frontend(const ModelMeta* meta, CanaryQwenModel& model) {
  // Checked here so that a bad size ends the load with a message naming both values, before the
  // front-end is built from them.
  if (model.hparams.n_fft < 2 || model.hparams.win_length < 1)
    return load_fail("%s: frontend n_fft (%d) and win_length (%d) must be positive", kFamily,
                     model.hparams.n_fft, model.hparams.win_length);
  return make_mel_frontend(meta, kFamily, frontend_config(model.hparams), model.frontend);
}

transcribe_status read_tokenizer_ids(CanaryQwenModel& model) {
  CanaryQwenHParams& hp = model.hparams;
  hp.vocab_size = static_cast<int32_t>(model.tokenizer.n_tokens());
  hp.bos_id = model.tokenizer.bos_token_id;
  hp.eos_id = model.tokenizer.eos_token_id;
  // With equal sizes one bound covers both uses of an id: looking it up in the embedding and
  // turning it back into text.
  if (hp.vocab_size != hp.dec_vocab_size)
    return load_fail("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", kFamily, hp.vocab_size,
                     hp.dec_vocab_size);
  // Decoding ends when the chosen token equals this id. At -1 no token would match and each run
  // would go on until its budget was spent. A missing bos id is let through.
  if (hp.eos_id < 0) return load_fail("%s: GGUF tokenizer has no eos_token_id", kFamily);
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(const ModelMeta* meta, const transcribe_model_load_params* params,
                               CanaryQwenModel& model) {
  // The callback binds tensors by the hyperparameters, which is why those must be read and
  // validated before the weights are placed.
  return place_weights(
      meta, params, kFamily, model, {model.weight_ctx, model.selection, model.weight_buffer},
      [&](ggml_context* ctx) { return load_tensors(ctx, model.hparams, model.weights); },
      "canary_qwen: ggml_backend_alloc_ctx_tensors failed");
}

}  // namespace

CanaryQwenModel::~CanaryQwenModel() {
  // Buffers first; the family model then frees the weights and the backends they live on.
  batch_norm.release();
  conv_f32.release();
  linear_f32.release();
  causal_lm::packed_free(gate_up);
}

void set_capability_defaults(CanaryQwenModel& model) {
  set_audio_language_capabilities(model, TRANSCRIBE_TIMESTAMPS_NONE, false);
}

// Tokenizes the fixed text around the audio once per model, so a run only has to join id lists.
// The prefix is im_start plus the user turn's opening text; the suffix is im_end, a newline,
// im_start and the assistant header. Turn markers are inserted as ids instead of being spelled out
// for the encoder. Needs the chat tokens and dec_vocab_size to be set already.
transcribe_status build_prompt_pieces(CanaryQwenModel& model) {
  const Tokenizer& tok = model.tokenizer;
  if (!tok.can_encode())
    return load_fail(
        "%s: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time", kFamily);
  std::vector<int32_t> ids;
  model.prompt_prefix = {model.chat.im_start};
  transcribe_status st = tok.encode("user\nTranscribe the following: ", ids);
  if (st != TRANSCRIBE_OK) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: prefix BPE encode failed", kFamily);
    return st;
  }
  model.prompt_prefix.insert(model.prompt_prefix.end(), ids.begin(), ids.end());
  model.prompt_suffix = {model.chat.im_end};
  TRANSCRIBE_TRY(tok.encode("\n", ids));
  model.prompt_suffix.insert(model.prompt_suffix.end(), ids.begin(), ids.end());
  model.prompt_suffix.push_back(model.chat.im_start);
  TRANSCRIBE_TRY(tok.encode("assistant\n", ids));
  model.prompt_suffix.insert(model.prompt_suffix.end(), ids.begin(), ids.end());
  // Every id is looked up in the token embedding; one outside it would be read out of range.
  for (const std::vector<int32_t>* piece : {&model.prompt_prefix, &model.prompt_suffix}) {
    for (int32_t id : *piece) {
      if (id < 0 || id >= model.hparams.dec_vocab_size)
        return load_fail("%s: chat prompt token %d outside the vocabulary (%d)", kFamily, id,
                         model.hparams.dec_vocab_size);
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  // After this check the caller's pointer is cleared before any work, so each later failure leaves
  // it null.
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<CanaryQwenModel>();
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;
  model->backend_name.clear();

  set_capability_defaults(*model);
  TRANSCRIBE_TRY(read_model_tables(meta, *model, &model->tokenizer));
  TRANSCRIBE_TRY(read_hparams(meta->gguf, model->hparams));
  // Comes out as 0 when the context is too short to hold any audio.
  model->capabilities.max_audio_ms = max_audio_ms(model->hparams);
  TRANSCRIBE_TRY(read_tokenizer_ids(*model));
  TRANSCRIBE_TRY(lookup_qwen_chat_tokens(model->tokenizer, kFamily, false, model->chat));
  // Uses the chat token ids looked up just above and the vocabulary size for its range check.
  TRANSCRIBE_TRY(build_prompt_pieces(*model));
  TRANSCRIBE_TRY(build_frontend(meta, *model));
  TRANSCRIBE_TRY(load_weights(meta, params, *model));
  // Preparation needs the weights in their buffers. The promotions come before the packing because
  // they redirect the decoder's gate and up slots, so the packing step is given the F32 copies
  // where those exist.
  TRANSCRIBE_TRY(fold_batch_norm(*model));
  TRANSCRIBE_TRY(promote_conv_f16(*model));
  TRANSCRIBE_TRY(promote_linear_bf16(*model));
  TRANSCRIBE_TRY(pack_decoder_gate_up(*model));
  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::canary_qwen
