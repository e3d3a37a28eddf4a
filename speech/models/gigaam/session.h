// A GigaAM session, its run slots and the host-side CTC and RNN-T decoders.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/ctc_greedy.h"
#include "speech/core/model.h"
#include "speech/models/gigaam/model.h"

namespace transcribe::gigaam {

struct GigaamSession : transcribe_session {
  std::vector<float> features;  // num_mels rows of frames (batched: packed)
  std::vector<float> encoded;   // T_enc rows of d_model per utterance
};

using GigaamEmissions = TokenEmissions;

constexpr int kMaxSymbolsPerFrame = 10;
constexpr int64_t kFrameMs = 40;

transcribe_status gigaam_session_init(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out);
transcribe_status gigaam_run(transcribe_session* session, const float* samples, int32_t n_samples,
                             const transcribe_run_params* params);
transcribe_status gigaam_run_batch(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params);

transcribe_status gigaam_ctc_decode(const GigaamHostHead& head, const GigaamHParams& hp, const float* rows,
                                    int t_enc, GigaamEmissions& out);
transcribe_status gigaam_rnnt_decode(const GigaamHostHead& head, const GigaamHParams& hp, const float* rows,
                                     int t_enc, int max_symbols, GigaamEmissions& out);
// One LSTM step: h and c are replaced; `gates` is scratch of 4H values.
void gigaam_lstm_step(const float* input, std::vector<float>& h, std::vector<float>& c,
                      const GigaamLstmLayer& layer, int hidden, std::vector<float>& gates);
// Decodes one utterance's encoder rows into the session's texts and tokens.
transcribe_status gigaam_decode_utterance(GigaamSession& session, const GigaamModel& model, const float* rows,
                                          int t_enc, int d_model, int index);

}  // namespace transcribe::gigaam
