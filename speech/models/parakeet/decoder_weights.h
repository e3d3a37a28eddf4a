// The CPU-side state of the transducer and CTC heads, prepared once at load: the
// predictor's LSTM and the joint network as F32 tensors on private CPU backends, the
// embedding and the CTC projection on the host.
#pragma once

#include <string>
#include <vector>

#include "speech/core/tensor_store.h"
#include "speech/include/transcribe.h"
#include "speech/models/parakeet/hparams.h"

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::parakeet {

struct ParakeetWeights;

struct ParakeetDecoder {
  ParakeetDecoder() = default;
  ~ParakeetDecoder();
  ParakeetDecoder(const ParakeetDecoder&) = delete;
  ParakeetDecoder& operator=(const ParakeetDecoder&) = delete;

  ParakeetHeadKind kind = ParakeetHeadKind::tdt;
  int32_t d_enc = 0;

  // Transducers.
  int32_t pred_hidden = 0;  // P
  int32_t pred_vocab = 0;   // V, blank included
  int32_t n_layers = 0;
  std::vector<float> embed;  // V rows of P
  ggml_backend* pred_backend = nullptr;
  TensorStore pred_tensors;
  std::vector<ggml_tensor*> lstm_wx, lstm_wh, lstm_bias;  // [P, 4P], [P, 4P], [4P]
  bool pred_ready = false;

  int32_t joint_hidden = 0;  // J
  int32_t joint_out = 0;     // V + X
  std::string activation;
  ggml_backend* joint_backend = nullptr;
  TensorStore joint_tensors;
  ggml_tensor* enc_w = nullptr;   // [D, J]
  ggml_tensor* enc_b = nullptr;   // [J]
  ggml_tensor* pred_w = nullptr;  // [P, J]
  ggml_tensor* pred_b = nullptr;  // [J]
  ggml_tensor* out_w = nullptr;   // [J, V + X]
  ggml_tensor* out_b = nullptr;   // [V + X]
  bool joint_ready = false;

  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  int32_t blank = -1;

  // CTC.
  int32_t n_classes = 0;     // N, blank is N - 1
  std::vector<float> ctc_w;  // N rows of D
  std::vector<float> ctc_b;  // N
};

// Reads any tensor of the weight buffers to host floats; false after a message.
bool read_tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out);

// 0, 4 (weights missing or of the wrong size) or 8 (CPU backend or buffer failures).
transcribe_status prepare_decoder(const ParakeetHparams& hp, const ParakeetWeights& w, ParakeetDecoder& dec);

}  // namespace transcribe::parakeet
