// The load and session steps the rotary encoder-decoder families (moonshine,
// moonshine_streaming) share: a model whose weights are copied from the file as it holds them,
// and a session with one key/value cache and a flash choice per stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "speech/core/env.h"
#include "speech/core/family_model.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/model.h"
#include "speech/core/model_tables.h"
#include "speech/core/tokenizer.h"
#include "speech/core/weight_placement.h"
#include "speech/core/whole_text.h"

namespace transcribe {

// A model of `meta`'s variant (`fallback` when it names none) with what every rotary family
// announces: 16 kHz input, no timestamps, no translation.
template <class Model>
std::unique_ptr<Model> new_rotary_model(const ModelMeta* meta, const char* fallback) {
  auto model = new_family_model<Model>(meta, fallback, TRANSCRIBE_TIMESTAMPS_NONE);
  model->backend_name.clear();
  model->capabilities.translate = 0;
  return model;
}

// Loads `meta` as a rotary family's model of the variant `fallback` when the file names none
// (announcing streaming when `streaming`): reads the file's tables, the hyperparameters with
// `read_hparams(gguf, hparams)`, then places the weights bound by `bind(ctx, hparams,
// weights)`; the model goes to `out` with its load time. The audio limit is
// `max_audio_ms(hparams)`.
template <class Model, class ReadHParams, class MaxAudioMs, class Bind>
transcribe_status load_rotary_model(const ModelMeta* meta, const transcribe_model_load_params* params,
                                    const char* family, const char* fallback, bool streaming,
                                    ReadHParams read_hparams, MaxAudioMs max_audio_ms, Bind bind,
                                    transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start_us = ggml_time_us();
  auto model = new_rotary_model<Model>(meta, fallback);
  if (streaming) model->capabilities.streaming = 1;
  TRANSCRIBE_TRY(read_model_tables(meta, *model, &model->tokenizer));
  auto& hp = model->hparams;
  TRANSCRIBE_TRY(read_hparams(meta->gguf, hp));
  model->capabilities.max_audio_ms = max_audio_ms(hp);
  TRANSCRIBE_TRY(place_family_weights(meta, params, family, *model,
                                      [&](ggml_context* ctx) { return bind(ctx, hp, model->weights); }));
  return hand_out_model(std::move(model), start_us, out);
}

// A session of one utterance's cache with the caller's threads and flash request; the
// encoder always asks for flash attention, the decoder when `decoder_flash`, and the
// environment may override both.
template <class Session>
transcribe_status init_rotary_session(transcribe_model* model, const transcribe_session_params* params,
                                      bool decoder_flash, transcribe_session** out) {
  auto session = std::make_unique<Session>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->flash_attn = params->flash_attn;
  }
  session->kv.n_batch = 1;
  session->encoder_use_flash = true;
  session->decoder_use_flash = decoder_flash;
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

// The text of a token list as decoded (`raw`) and as shown (`text`: one leading space
// removed).
struct DecodedText {
  std::string raw;
  std::string text;
};
inline DecodedText decode_tokens(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens) {
  DecodedText d;
  d.raw = tokenizer.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  d.text = d.raw;
  if (!d.text.empty() && d.text[0] == ' ') d.text.erase(0, 1);
  return d;
}

// One utterance's result of a batched run: the text of its tokens over the whole audio,
// status 11 unless its decode reached the end token, and its share of the batch's times.
inline UtteranceResult batch_utterance_result(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens,
                                              bool ended, int64_t encode_us, int64_t decode_us) {
  DecodedText d = decode_tokens(tokenizer, tokens);
  UtteranceResult r;
  set_whole_audio_text(r, std::move(d.raw), std::move(d.text), 0);
  r.status = ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  r.encode_us = encode_us;
  r.decode_us = decode_us;
  return r;
}

// Warns that `truncated` of a batch's `n` utterances reached the decoder's position cap `cap`.
inline void warn_batch_truncated(int32_t truncated, int32_t n, int32_t cap) {
  log_printf(TRANSCRIBE_LOG_WARN,
             "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position "
             "cap (%d) "
             "before end-of-stream; those transcripts may be incomplete. This model is intended for short "
             "utterances. See transcribe_capabilities.max_audio_ms.",
             truncated, n, cap);
}

}  // namespace transcribe
