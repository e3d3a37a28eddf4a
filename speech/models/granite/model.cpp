/*
 * Builds a GraniteModel step by step and owns the buffers derived from its weights. load sets
 * capability defaults, overlays the file's metadata, then prepares tokenizer, settings and front
 * end before any weight is placed, so a bad file fails early. Batch-norm folding and decoder
 * packing come last because they work on the placed tensors. Every step writes into the same model
 * and relies on fields set by earlier ones. If a step fails, the unique_ptr destroys the
 * half-built model.
 */
#include "speech/models/granite/model.h"

#include <memory>
#include <utility>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/granite_conformer.h"
#include "speech/core/log.h"
#include "speech/core/mel_setup.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::granite {
namespace {

constexpr const char* kFamily = "granite";
constexpr const char* kDefaultVariant = "granite-speech";

transcribe_status read_capabilities(const ModelMeta* meta, GraniteModel& m) {
  TRANSCRIBE_TRY(gguf_read_capabilities(meta->gguf, &m.capabilities));
  bool words = false;
  TRANSCRIBE_TRY(gguf_kv_opt_bool(meta->gguf, "stt.capability.word_timestamps", kFamily, false, &words));
  // The defaults announce word timestamps, so a file that lacks the key, or sets it to false, has
  // them withdrawn here.
  if (!words) m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  bool diarization = false;
  TRANSCRIBE_TRY(
      gguf_kv_opt_bool(meta->gguf, "stt.capability.speaker_diarization", kFamily, false, &diarization));
  // The bit is both set and cleared explicitly, so the result depends on the file alone and not on
  // what the defaults left. diarize_requested reads this bit later.
  if (diarization)
    m.features |= kDiarizationFeature;
  else
    m.features &= ~kDiarizationFeature;
  return TRANSCRIBE_OK;
}

// Needs the tokenizer, lookup_pieces and load_hparams to have run, since it copies from the first
// two and compares with vocab_size from the third.
transcribe_status fill_derived(GraniteModel& m) {
  GraniteHParams& hp = m.hparams;
  hp.n_pieces = static_cast<int32_t>(m.tokenizer.n_tokens());
  hp.bos_id = m.tokenizer.bos_token_id;
  hp.eos_id = m.tokenizer.eos_token_id;
  hp.pad_id = m.pieces.pad;
  // Compares the full size_t count instead of the narrowed n_pieces. The sizes must be equal so
  // that token ids and the decoder's vocabulary entries cover the same range.
  if (m.tokenizer.n_tokens() != static_cast<size_t>(hp.vocab_size))
    return load_fail("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_pieces, hp.vocab_size);
  // bos_id may stay negative without failing the load; the end token may not.
  if (hp.eos_id < 0) return load_fail("granite: tokenizer has no eos_token_id");
  return TRANSCRIBE_OK;
}

transcribe_status build_frontend(const ModelMeta* meta, GraniteModel& m) {
  const GraniteHParams& h = m.hparams;
  // A front end whose settings would take it outside its buffers computes nothing; say so
  // now rather than at the first run.
  return make_mel_frontend(meta, kFamily, mel_config_from(h), m.frontend);
}

// Reads the decoder layers' tensors, so it must follow place_weights. The destructor frees the
// result.
transcribe_status pack_weights(GraniteModel& m) {
  return causal_lm::pack_layers_gate_up(m.selection.primary, m.hparams.dec_hidden, m.hparams.dec_intermediate,
                                        m.weights.dec_layers, m.packed, kFamily);
}

}  // namespace

GraniteModel::~GraniteModel() {
  // Buffers first; the family model then frees the weights and the backends they live on.
  batch_norm.release();
  causal_lm::packed_free(packed);
}

void apply_model_defaults(transcribe_model& m) {
  set_audio_language_capabilities(m, TRANSCRIBE_TIMESTAMPS_WORD, true);
}

transcribe_status lookup_pieces(const Tokenizer& tokenizer, GranitePieces& out) {
  out.audio = tokenizer.piece_to_id("<|audio|>");
  out.end_of_text = tokenizer.piece_to_id("<|end_of_text|>");
  out.pad = tokenizer.piece_to_id("<|pad|>");
  out.start_of_role = tokenizer.piece_to_id("<|start_of_role|>");
  out.end_of_role = tokenizer.piece_to_id("<|end_of_role|>");
  // The array copies the ids, so it has to come after the lookups. The two role pieces are left
  // out on purpose of the check: without them role_format selects the plain prompt.
  const std::pair<const char*, int32_t> required[] = {
      {"<|audio|>", out.audio}, {"<|end_of_text|>", out.end_of_text}, {"<|pad|>", out.pad}};
  for (const auto& [piece, id] : required)
    if (id < 0) return load_fail("granite: tokenizer missing required piece \"%s\"", piece);
  return TRANSCRIBE_OK;
}

transcribe_status fuse_batch_norm(GraniteModel& m) {
  if (m.weights.enc_layers.empty()) return TRANSCRIBE_OK;
  const int64_t channels = static_cast<int64_t>(m.hparams.enc_hidden) * m.hparams.enc_conv_expansion;
  // The CPU backend is taken to be the last in the selection, so the order of that list matters
  // here.
  ggml_backend_t cpu = m.selection.backends.empty() ? nullptr : m.selection.backends.back();
  return granite_conformer::fuse_batch_norm(m.weights.enc_layers, channels, cpu, kFamily, m.batch_norm);
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (meta == nullptr || out == nullptr || meta->gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = std::make_unique<GraniteModel>();
  // The fallback name goes into the model's own variant only. build_instruction looks at
  // hparams.variant, which stays empty when the file names none.
  model->variant = meta->variant.empty() ? kDefaultVariant : meta->variant;
  model->backend_name.clear();
  apply_model_defaults(*model);
  TRANSCRIBE_TRY(read_capabilities(meta, *model));
  TRANSCRIBE_TRY(gguf_read_languages(meta->gguf, model.get()));
  TRANSCRIBE_TRY(model->tokenizer.load(meta->gguf));
  // An unreadable template is not fatal: it is treated as empty, and prompts then use the plain
  // USER/ASSISTANT form.
  if (gguf_kv_opt_str(meta->gguf, "tokenizer.chat_template", kFamily, "", &model->chat_template) !=
      TRANSCRIBE_OK)
    model->chat_template.clear();
  TRANSCRIBE_TRY(lookup_pieces(model->tokenizer, model->pieces));
  GraniteHParams& hp = model->hparams;
  TRANSCRIBE_TRY(load_hparams(meta->gguf, hp));
  // Set after read_capabilities, so the value computed from the settings replaces whatever the
  // capabilities held.
  model->capabilities.max_audio_ms = max_audio_ms(hp);
  model->budget = decoder_budget(hp);
  TRANSCRIBE_TRY(fill_derived(*model));
  TRANSCRIBE_TRY(build_frontend(meta, *model));

  TRANSCRIBE_TRY(place_weights(
      meta, params, kFamily, *model, {model->weight_ctx, model->selection, model->weight_buffer},
      [&](ggml_context* ctx) { return load_tensors(ctx, hp, model->weights); },
      "granite: ggml_backend_alloc_ctx_tensors failed", true));
  TRANSCRIBE_TRY(fuse_batch_norm(*model));
  TRANSCRIBE_TRY(pack_weights(*model));

  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::granite
