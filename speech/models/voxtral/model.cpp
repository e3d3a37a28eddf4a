/*
 * Loads a voxtral model from GGUF metadata into one VoxtralModel. load fills it in dependency
 * order: tables and tokenizer, hyperparameters, token ids, mel front end, weights, then the packed
 * projections. A unique_ptr owns the model until the last step hands it out, so an early return
 * frees whatever was built and the caller's pointer stays null.
 */
#include "speech/models/voxtral/model.h"

#include <memory>
#include <utility>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/hparam_bounds.h"
#include "speech/core/log.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::voxtral {
namespace {

constexpr const char* kFamily = "voxtral";
constexpr const char* kDefaultVariant = "voxtral-mini-3b-2507";

void set_capability_defaults(VoxtralModel& model) {
  set_audio_language_capabilities(model, TRANSCRIBE_TIMESTAMPS_NONE, true);
  model.features |= 1;  // the family's bit 0
}

// Reads the decoder layers' weights, so it must run after place_weights has filled them.
transcribe_status pack_weights(VoxtralModel& m) {
  return causal_lm::pack_layers_gate_up(m.selection.primary, m.hparams.hidden_size,
                                        m.hparams.intermediate_size, m.weights.dec_layers, m.packed, kFamily);
}

}  // namespace

VoxtralModel::~VoxtralModel() {
  // Buffers first; the family model then frees the weights and the backends they live on.
  causal_lm::packed_free(packed);
}

transcribe_status lookup_control_tokens(const Tokenizer& tokenizer, VoxtralControlTokens& out) {
  // Pairs each token's text with the field it fills, so another bracketed token needs only one
  // more row.
  const std::pair<const char*, int32_t*> bracketed[] = {
      {"[INST]", &out.inst},
      {"[BEGIN_AUDIO]", &out.begin_audio},
      {"[/INST]", &out.inst_end},
      {"[TRANSCRIBE]", &out.transcribe},
  };
  for (const auto& [text, field] : bracketed) {
    *field = tokenizer.piece_to_id(text);
    // Stops at the first missing token, with earlier fields already written and this one negative;
    // callers must discard out on failure.
    if (*field < 0) return load_fail("voxtral: control token \"%s\" not in tokenizer", text);
  }
  // Both ids are checked before either is stored, so bos and eos are set together or not at all.
  if (tokenizer.bos_token_id < 0 || tokenizer.eos_token_id < 0)
    return load_fail("voxtral: tokenizer missing bos/eos id");
  out.bos = tokenizer.bos_token_id;
  out.eos = tokenizer.eos_token_id;
  return TRANSCRIBE_OK;
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<VoxtralModel>();
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;
  model->backend_name.clear();

  set_capability_defaults(*model);
  TRANSCRIBE_TRY(read_model_tables(meta, *model, &model->tokenizer));
  VoxtralHParams& hp = model->hparams;
  TRANSCRIBE_TRY(read_hparams(meta->gguf, hp));
  // Needs the values read_hparams has just filled; the result is 0 when the sizes do not allow an
  // estimate.
  model->capabilities.max_audio_ms = compute_max_audio_ms(hp);

  hp.bos_id = model->tokenizer.bos_token_id;
  hp.eos_id = model->tokenizer.eos_token_id;
  hp.tokenizer_vocab = static_cast<int32_t>(model->tokenizer.n_tokens());
  // Compared at full size_t width, not through the narrowed tokenizer_vocab. Logits are vocab_size
  // long and indexed by token id, so a different tokenizer size would break the mapping from index
  // to text.
  if (model->tokenizer.n_tokens() != static_cast<size_t>(hp.vocab_size))
    return load_fail("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab,
                     hp.vocab_size);
  if (hp.eos_id < 0) return load_fail("voxtral: GGUF tokenizer has no eos_token_id");
  TRANSCRIBE_TRY(lookup_control_tokens(model->tokenizer, model->control));
  // The audio id fills the prompt's placeholders, so it has to lie within the decoder's vocabulary
  // like any other token.
  TRANSCRIBE_TRY(check_token_id(kFamily, "stt.voxtral.audio_token_id", hp.audio_token_id, hp.vocab_size));
  TRANSCRIBE_TRY(check_token_id(kFamily, "tokenizer.ggml.bos_token_id", hp.bos_id, hp.vocab_size));
  TRANSCRIBE_TRY(check_token_id(kFamily, "tokenizer.ggml.eos_token_id", hp.eos_id, hp.vocab_size));

  TRANSCRIBE_TRY(make_mel_frontend(meta, kFamily, mel_config_from(hp), model->frontend));

  // The lambda binds the tensors to model->weights inside the context it is given, using the
  // validated hp for their shapes.
  TRANSCRIBE_TRY(place_weights(
      meta, params, kFamily, *model, {model->weight_ctx, model->selection, model->weight_buffer},
      [&](ggml_context* ctx) { return load_tensors(ctx, hp, model->weights); },
      "voxtral: ggml_backend_alloc_ctx_tensors failed"));
  TRANSCRIBE_TRY(pack_weights(*model));

  // Ownership passes to the caller only here, once nothing else can fail; start lets the load time
  // be measured from entry.
  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::voxtral
