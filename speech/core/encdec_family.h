// What the single and the batched run of a conformer encoder-decoder family (canary,
// cohere-asr) take from it alike: the model's parts, the decoder's sizes and the family's
// prompt, encoder and texts. Each run adds what it words or does its own way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/encdec_decoder.h"
#include "speech/core/encdec_decoder_dims.h"
#include "speech/core/encdec_encode.h"
#include "speech/core/encdec_greedy.h"
#include "speech/core/encdec_session.h"
#include "speech/core/mel_frontend.h"
#include "speech/include/transcribe.h"

namespace transcribe::encdec {

struct EncDecFamily {
  const transcribe_model* model = nullptr;  // its max_audio_ms names the limit when refusing
  const MelFrontend* frontend = nullptr;    // null when the load made none
  const BackendSelection* selection = nullptr;
  const DecoderWeights* decoder = nullptr;
  DecoderSpec spec;  // spec.d_model is the width of the encoder output the decoder reads
  int32_t n_layers = 0;
  int32_t pos_emb_max_len = 0;  // encoder positions; below 1 means no limit
  int32_t subsampling_factor = 1;
  int32_t positions = 0;  // the decoder's positions: the cache never holds more
  int32_t eos_id = -1;
  bool step_graph = false;  // the primary backend decodes with the reusable step graph

  // Messages: "<name> run: ..." and "<name> run_batch: ..."; the decoder's family name.
  const char* name = "";
  bool cache_failure_sizes = false;  // the cache failures name n_ctx, T_enc, width, layers (and batch)

  // The request's prompt ids (a status other than 0 refuses the request; so does no prompt).
  std::function<transcribe_status(std::vector<int32_t>& prompt)> prompt;
  // The encoder over band-major features: [D, T_enc] to `out`, the time added to `encode_us`.
  std::function<transcribe_status(const float* features, int32_t frames, std::vector<float>& out,
                                  int32_t& T_enc, int64_t& encode_us)>
      encode;
  // Raw text and result text of generated ids.
  std::function<void(const std::vector<int32_t>& ids, std::string& raw, std::string& text)> texts;
};

// The decoder of `dims` as the shared graph builders see it, its feed-forward ReLU when the
// file's `activation` says so; the taps are the family's.
inline DecoderSpec decoder_spec_for(const char* family, const DecoderDims& dims,
                                    const std::string& activation, bool log_softmax) {
  DecoderSpec spec;
  spec.family = family;
  spec.d_model = dims.d_model;
  spec.n_heads = dims.n_heads;
  spec.relu = activation == "relu";
  spec.log_softmax = log_softmax;
  return spec;
}

// The fields every conformer encoder-decoder model fills alike: itself, its front end,
// backends, decoder, the encoder's position limit, the decoder's positions, and its encoder on
// session `s` with the single run's `texts` when `single`, else the batched run's. `s`, `m`, `encoder` and
// `texts` outlive the family.
template <class Model, class Graph, class Weights, class HParams>
void fill_family(EncDecFamily& f, EncDecSession& s, const Model& m, int32_t eos_id,
                 const EncoderPass<Graph, Weights, HParams>& encoder, const EncoderTexts& texts,
                 bool single) {
  f.model = &m;
  f.frontend = m.frontend.has_value() ? &*m.frontend : nullptr;
  f.selection = &m.selection;
  f.decoder = &m.weights.dec;
  f.spec = m.decoder_spec();
  f.n_layers = m.hparams.dec.n_layers;
  f.pos_emb_max_len = m.hparams.pos_emb_max_len;
  f.subsampling_factor = m.hparams.subsampling_factor;
  f.positions = m.hparams.dec.max_position;
  f.eos_id = eos_id;
  f.step_graph = uses_step_graph(m.selection.primary_kind);
  f.name = f.spec.family;
  f.encode = [&s, &m, &encoder, &texts, single](const float* features, int32_t frames,
                                                std::vector<float>& out, int32_t& T_enc, int64_t& encode_us) {
    return encode_features(s, m, encoder, texts, single, features, frames, out, T_enc, encode_us);
  };
}

}  // namespace transcribe::encdec
