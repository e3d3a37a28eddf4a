/*
 * Builds a model from its GGUF metadata and gives the run paths helpers for using it. load goes
 * from cheap to expensive: tables and hyperparameters, special-token checks, the mel front end,
 * weight placement, then packing, so an inconsistent file is refused before its weights are
 * placed. A unique_ptr owns the half-built model until hand_out_model, so an early return frees it
 * and leaves the caller's pointer null. Afterwards model_of guards each entry with a session, and
 * decode_text turns generated ids into text.
 */
#include "speech/models/voxtral_realtime/model.h"

#include <memory>
#include <utility>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr const char* kFamily = "voxtral_realtime";
constexpr const char* kDefaultVariant = "voxtral-mini-4b-realtime-2602";

// Each entry carries the address of its layer's gate_up, which points into dec_layers, so that
// vector must not be resized while the entries are in use.
transcribe_status pack_weights(Model& m) {
  std::vector<causal_lm::GateUpEntry> entries;
  entries.reserve(m.weights.dec_layers.size());
  for (DecoderLayer& l : m.weights.dec_layers) entries.push_back({l.gate, l.up, &l.gate_up});
  if (pack_gate_up(m.selection.primary, m.hparams.hidden_size, m.hparams.intermediate_size, entries, m.packed,
                   kFamily))
    return TRANSCRIBE_OK;
  // The model's destructor calls packed_free on the same struct again when load drops the model,
  // so packed_free has to accept a struct it has already freed.
  causal_lm::packed_free(m.packed);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// A fixed ASCII list does not depend on the locale, and it never matches a byte of a multi-byte
// UTF-8 character, so trimming cannot cut one in half.
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

Model::~Model() {
  // Buffers first; the family model then frees the weights and the backends they live on.
  causal_lm::packed_free(packed);
}

void set_capabilities(Model& model) {
  set_audio_language_capabilities(model, TRANSCRIBE_TIMESTAMPS_NONE, false);
  model.capabilities.streaming = 1;
  model.capabilities.extra_capability = 1;
}

bool ext_check(const transcribe_model* /*model*/, int32_t kind, uint32_t fourcc) {
  return kind == TRANSCRIBE_EXT_STREAM && fourcc == TRANSCRIBE_EXT_VOXTRAL_REALTIME_STREAM;
}

std::string decode_text(const Model& model, const std::vector<int32_t>& tokens) {
  std::vector<int32_t> kept;
  kept.reserve(tokens.size());
  // Control ids are removed before decoding, not from the finished text, so their spelling never
  // reaches the result.
  for (int32_t id : tokens)
    if (!model.tokenizer.is_control(id)) kept.push_back(id);
  const std::string raw = model.tokenizer.decode(kept.data(), static_cast<int32_t>(kept.size()));
  // begin and end bound a half-open range. For " hi \n" they stop at 1 and 3, giving "hi"; text
  // that is all white space ends with begin == end and gives an empty string.
  size_t begin = 0, end = raw.size();
  while (begin < end && is_white(raw[begin])) ++begin;
  while (end > begin && is_white(raw[end - 1])) --end;
  return raw.substr(begin, end - begin);
}

const Model* model_of(const transcribe_session* session) {
  // The operation table's address identifies the family, so it must be compared before the
  // static_cast, which is valid only for this Model.
  if (session == nullptr || session->model == nullptr || session->model->ops != &voxtral_realtime_arch_ops)
    return nullptr;
  const auto* m = static_cast<const Model*>(session->model);
  return m->selection.backends.empty() ? nullptr : m;
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<Model>();
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;
  model->backend_name.clear();
  // Set before the tables are read, so the defaults are in place when read_model_tables receives
  // the model.
  set_capabilities(*model);

  TRANSCRIBE_TRY(read_model_tables(meta, *model, &model->tokenizer));
  HParams& hp = model->hparams;
  TRANSCRIBE_TRY(load_hparams(meta->gguf, hp));
  model->capabilities.max_audio_ms = 0;

  hp.tokenizer_vocab = static_cast<int32_t>(model->tokenizer.n_tokens());
  hp.bos_id = model->tokenizer.bos_token_id;
  hp.eos_id = model->tokenizer.eos_token_id;
  // Token ids index both the tokenizer and the embedding rows, so the two sizes must be equal, not
  // merely large enough.
  if (model->tokenizer.n_tokens() != static_cast<size_t>(hp.vocab_size))
    return load_fail("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab,
                     hp.vocab_size);

  model->special.bos = hp.bos_id;
  model->special.streaming_pad = hp.streaming_pad_id;
  model->special.eos = hp.eos_id;
  // The prompt starts with bos and decoding stops at eos, so neither may be missing.
  if (hp.bos_id < 0 || hp.eos_id < 0) return load_fail("voxtral_realtime: tokenizer missing bos/eos id");
  if (hp.streaming_pad_id < 0) return load_fail("voxtral_realtime: invalid streaming_pad token id");
  // Ids beyond the vocabulary would read outside the embedding rows.
  if (hp.bos_id >= hp.vocab_size || hp.eos_id >= hp.vocab_size || hp.streaming_pad_id >= hp.vocab_size)
    return load_fail("voxtral_realtime: special token id outside the vocabulary (%d)", hp.vocab_size);

  MelFrontendConfig config = mel_config_from(hp);
  // global_log_mel_max is this family's own field, so it is set on the config separately.
  config.global_log_mel_max = hp.global_log_mel_max;
  TRANSCRIBE_TRY(make_mel_frontend(meta, kFamily, std::move(config), model->frontend));

  TRANSCRIBE_TRY(place_weights(
      meta, params, kFamily, *model, {model->weight_ctx, model->selection, model->weight_buffer},
      [&](ggml_context* ctx) { return load_tensors(ctx, hp, model->weights); },
      "voxtral_realtime: ggml_backend_alloc_ctx_tensors failed"));
  // Must follow place_weights, whose callback fills the layer tensors that the packing entries
  // refer to.
  TRANSCRIBE_TRY(pack_weights(*model));

  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::voxtral_realtime
