#include "speech/models/qwen3_asr/model.h"

#include <memory>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/hparam_bounds.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr const char* kFamily = "qwen3_asr";
constexpr const char* kDefaultVariant = "qwen3-asr";

transcribe_status pack_weights(QwenAsrModel& m) {
  return causal_lm::pack_layers_gate_up(m.selection.primary, m.hparams.hidden_size,
                                        m.hparams.intermediate_size, m.weights.dec_layers, m.packed, kFamily);
}

}  // namespace

QwenAsrModel::~QwenAsrModel() {
  // Buffers first; the family model then frees the weights and the backends they live on.
  causal_lm::packed_free(packed);
}

void set_capability_defaults(QwenAsrModel& model) {
  set_audio_language_capabilities(model, TRANSCRIBE_TIMESTAMPS_NONE, false);
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<QwenAsrModel>();
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;
  model->backend_name.clear();

  set_capability_defaults(*model);
  TRANSCRIBE_TRY(read_model_tables(meta, *model, &model->tokenizer));
  // A wrongly typed template is logged by the reader and otherwise ignored: prompts never use it.
  (void)gguf_kv_opt_str(meta->gguf, "tokenizer.chat_template", kFamily, "", &model->chat_template);
  TRANSCRIBE_TRY(lookup_qwen_chat_tokens(model->tokenizer, kFamily, true, model->chat));
  QwenAsrHParams& hp = model->hparams;
  TRANSCRIBE_TRY(read_hparams(meta->gguf, hp));
  model->capabilities.max_audio_ms = compute_max_audio_ms(hp);

  hp.eos_id = model->tokenizer.eos_token_id;
  hp.tokenizer_vocab = static_cast<int32_t>(model->tokenizer.n_tokens());
  if (model->tokenizer.n_tokens() != static_cast<size_t>(hp.vocab_size))
    return load_fail("qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab,
                     hp.vocab_size);
  if (hp.eos_id < 0) return load_fail("qwen3_asr: GGUF tokenizer has no eos_token_id");
  TRANSCRIBE_TRY(check_token_id(kFamily, "stt.qwen3_asr.audio_token_id", hp.audio_token_id, hp.vocab_size));
  TRANSCRIBE_TRY(
      check_token_id(kFamily, "stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id, hp.vocab_size));
  TRANSCRIBE_TRY(
      check_token_id(kFamily, "stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id, hp.vocab_size));
  // The packed mel must fill the encoder's input exactly; a front end of another width
  // would write past it.
  if (hp.num_mels != hp.num_mel_bins)
    return load_fail("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                     hp.num_mel_bins);

  // The front end's settings are not checked here: a refused one fails the first run instead.
  TRANSCRIBE_TRY(make_mel_frontend(meta, kFamily, mel_config_from(hp), model->frontend, false));

  TRANSCRIBE_TRY(place_weights(
      meta, params, kFamily, *model, {model->weight_ctx, model->selection, model->weight_buffer},
      [&](ggml_context* ctx) { return load_tensors(ctx, hp, model->weights); },
      "qwen3_asr: ggml_backend_alloc_ctx_tensors failed"));
  TRANSCRIBE_TRY(pack_weights(*model));

  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::qwen3_asr
