// A plain double-precision Moonshine over the weights of a loaded model: the yardstick
// for the ggml graphs. Slow and simple: the decoder recomputes every position.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/moonshine/model.h"

namespace moonshine_test {

using Matrix = std::vector<std::vector<double>>;  // [time][channel]

// Encoder frames [T_enc][d] of the samples.
Matrix reference_encoder(const transcribe::moonshine::MoonshineModel& model,
                         const std::vector<float>& samples);

// What the decoder reference needs of a model: both families' decoders differ only in
// their head and head widths.
struct DecoderView {
  const ggml_tensor* token_embd = nullptr;
  const ggml_tensor* final_norm = nullptr;
  const ggml_tensor* head = nullptr;  // [D, V]
  const std::vector<transcribe::rotary_encdec::DecoderLayerWeights>* layers = nullptr;
  int heads = 1;
  int n_rot = 0;
  double theta = 10000.0;
  int gated_width = 1;
};
DecoderView decoder_view(const transcribe::moonshine::MoonshineModel& model);
Matrix reference_decoder_logits(const DecoderView& view, const Matrix& frames,
                                const std::vector<int32_t>& tokens);
// Greedy decoding of at most `cap` tokens from `start` until `eos`.
std::vector<int32_t> reference_decoder_greedy(const DecoderView& view, const Matrix& frames, int32_t start,
                                              int32_t eos, int cap, bool* ended);

// Plain helpers shared with the streaming family's reference.
std::vector<double> read_tensor(const ggml_tensor* t);
Matrix reference_linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b = nullptr);
Matrix reference_layer_norm(const Matrix& x, const ggml_tensor* w);
std::vector<double> reference_attend(const std::vector<double>& q, const Matrix& k, const Matrix& v,
                                     size_t first, size_t end, int heads);

// Logits [position][V] of the decoder fed `tokens` from position 0.
Matrix reference_logits(const transcribe::moonshine::MoonshineModel& model, const Matrix& frames,
                        const std::vector<int32_t>& tokens);

// The average over the frames of layer 0's cross-attention values.
std::vector<double> reference_mean_cross_value(const transcribe::moonshine::MoonshineModel& model,
                                               const Matrix& frames);

// Greedy decoding from the start token: the generated ids (end token left out), at most
// the position cap of them; `ended` tells whether the end token came.
std::vector<int32_t> reference_greedy(const transcribe::moonshine::MoonshineModel& model,
                                      const Matrix& frames, bool* ended);

}  // namespace moonshine_test
