// Greedy decoders of the three heads: TDT and RNN-T run the predictor and joint network as
// small graphs on a CPU backend, one step at a time; CTC is one matrix product on
// the host. The streaming RNN-T decoder carries its predictor state between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/include/transcribe.h"

struct transcribe_session;

namespace transcribe::parakeet {

struct ParakeetDecoder;

struct DecoderEmission {
  int32_t token = 0;
  float confidence = 0.0f;
  int32_t frame = 0;     // encoder frame of the emission
  int32_t duration = 1;  // in encoder frames
};

// Per LSTM layer one h and one c vector of P floats.
struct LstmState {
  std::vector<std::vector<float>> h;
  std::vector<std::vector<float>> c;
};

void resize_lstm_state(LstmState& state, int layers, int p);
void swap_lstm_state(LstmState& a, LstmState& b);

// enc: T rows of D floats. Emissions are appended. 0; 1 bad arguments or a width other
// than the model's; 2 streaming on a non-RNN-T head; 8 graph failures or the iteration cap.
// `session`: the graphs compute on the session's own CPU backend, whose thread pool they reuse,
// on the run's threads (the encoder rows' projection as a window graph, the predictor and joint
// steps as one-token step graphs, see session_compute.h); null: on a backend of the call's own
// with n_threads.
transcribe_status decode_tdt(const ParakeetDecoder& dec, const float* enc, int T, int D, int n_threads,
                             std::vector<DecoderEmission>& emissions, transcribe_session* session = nullptr);
transcribe_status decode_rnnt(const ParakeetDecoder& dec, const float* enc, int T, int D, int n_threads,
                              std::vector<DecoderEmission>& emissions, transcribe_session* session = nullptr);
transcribe_status decode_rnnt_stream(const ParakeetDecoder& dec, const float* enc, int T, int D,
                                     LstmState& carried, int32_t& last_token, int32_t frame_offset,
                                     int n_threads, std::vector<DecoderEmission>& emissions,
                                     transcribe_session* session = nullptr);
transcribe_status decode_ctc(const ParakeetDecoder& dec, const float* enc, int T, int D, int n_threads,
                             std::vector<DecoderEmission>& emissions);

// 1 - normalised entropy of the softmax over the V token logits.
float token_confidence(const float* logits, int V, std::vector<float>& scratch);

// Index of the first maximum.
int argmax_first(const float* values, int n);

}  // namespace transcribe::parakeet
