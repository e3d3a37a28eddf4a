// The batched run of the conformer encoder-decoder families: on GPU-class backends the
// features are computed in parallel, each utterance is encoded on its own, and all of them
// share one cross K/V projection and one batched greedy decode; elsewhere each utterance
// goes through the family's single run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/encdec_decoder.h"
#include "speech/core/encdec_session.h"
#include "speech/core/mel_frontend.h"
#include "speech/include/transcribe.h"

namespace transcribe::encdec {

// Encoder frames of n mel frames: 0 when either is not positive; n for factor 1;
// (n - 1) / factor + 1 for a power-of-two factor; n / factor otherwise.
int32_t encoder_frames_for(int32_t n_mel_frames, int32_t factor);

// A single run's features: `frontend` over the samples into s.mel, its time in
// s.frontend_us, the frame count in `n_frames`. Without a front end refused with
// `no_frontend` (the whole message); a failed compute logs "<family> run: MelFrontend::compute
// failed (<status>)".
transcribe_status compute_run_features(EncDecSession& s, const std::optional<MelFrontend>& frontend,
                                       const float* samples, int32_t n_samples, const char* family,
                                       const char* no_frontend, int& n_frames);

// A single run's refusal of audio whose n mel frames make more encoder frames than the
// model's `pos_emb_max_len` positions (below 1: no limit): "<family> run: input too long —
// T encoder frames exceed the P the model supports (~S s max). ...", naming `max_audio_ms`.
transcribe_status check_input_length(int32_t n_mel_frames, int32_t subsampling_factor,
                                     int32_t pos_emb_max_len, uint64_t max_audio_ms, const char* family);

// What the batched run takes from a family.
struct BatchFamily {
  const transcribe_model* model = nullptr;  // its max_audio_ms names the limit when refusing
  const MelFrontend* frontend = nullptr;
  const BackendSelection* selection = nullptr;
  const DecoderWeights* decoder = nullptr;
  DecoderSpec spec;  // spec.d_model is the width of the encoder output the decoder reads
  int32_t n_layers = 0;
  int32_t pos_emb_max_len = 0;  // encoder positions; below 1 means no limit
  int32_t subsampling_factor = 1;
  int32_t positions = 0;  // the decoder's positions: the cache never holds more
  int32_t eos_id = -1;
  bool step_graph = false;  // the primary backend decodes with the reusable step graph

  // Messages: "<name> run_batch: ..."; the cross K/V failures are worded per family.
  const char* name = "";
  const char* cross_ctx_failure = "";
  const char* cross_graph_failure = "";
  bool cache_failure_sizes = false;  // the cache failure names n_ctx, T_enc, width, layers, batch

  // The request's prompt ids (a status other than 0 refuses the request; so does no prompt).
  std::function<transcribe_status(std::vector<int32_t>& prompt)> prompt;
  // The encoder over band-major features: [D, T_enc] to `out`, the time added to `encode_us`.
  std::function<transcribe_status(const float* features, int32_t frames, std::vector<float>& out,
                                  int32_t& T_enc, int64_t& encode_us)>
      encode;
  // Raw text and result text of generated ids.
  std::function<void(const std::vector<int32_t>& ids, std::string& raw, std::string& text)> texts;
  // The single run, for the utterances taken one by one.
  transcribe_status (*run_one)(transcribe_session*, const float*, int32_t,
                               const transcribe_run_params*) = nullptr;
};

// The fields every conformer encoder-decoder model fills alike: itself, its front end,
// backends, decoder and the encoder's position limit.
template <class Model>
BatchFamily batch_family_of(const Model& m) {
  BatchFamily f;
  f.model = &m;
  f.frontend = &*m.frontend;
  f.selection = &m.selection;
  f.decoder = &m.weights.dec;
  f.spec = m.decoder_spec();
  f.n_layers = m.hparams.dec.n_layers;
  f.pos_emb_max_len = m.hparams.pos_emb_max_len;
  f.subsampling_factor = m.hparams.subsampling_factor;
  return f;
}

transcribe_status run_batch(EncDecSession& session, const BatchFamily& family, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

}  // namespace transcribe::encdec
