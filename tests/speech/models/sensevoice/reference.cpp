/*
 * Recomputes the network's output in plain double arithmetic. Four embedding rows go in front of
 * the feature frames, the stack passes through the shared SANM reference encoder and a linear
 * head, and each row is log-softmaxed into one flat, row-major vector.
 */
#include "tests/speech/models/sensevoice/reference.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/sanm_reference.h"

namespace sensevoice_test {

using speech_test::Matrix;

std::vector<double> reference_log_probs(const transcribe::sensevoice::SenseVoiceModel& model,
                                        const std::vector<float>& features, int frames, int32_t language_id,
                                        int32_t textnorm_id) {
  const auto& hp = model.hparams;
  const auto& w = model.weights;
  const size_t d_in = static_cast<size_t>(hp.d_input);
  const std::vector<double> embed = speech_test::tensor_values(w.embed);
  const int32_t prefix[4] = {language_id, 1, 2, textnorm_id};
  Matrix x;
  // An embedding row is as wide as a feature frame, so prefix and audio can share one matrix.
  for (int32_t id : prefix) x.emplace_back(embed.begin() + id * d_in, embed.begin() + (id + 1) * d_in);
  for (int t = 0; t < frames; ++t)
    x.emplace_back(features.begin() + t * d_in, features.begin() + (t + 1) * d_in);
  x = speech_test::sanm_ref_encoder(std::move(x), w, hp.d_model, hp.n_heads, hp.kernel_size);
  const Matrix logits = speech_test::matrix_linear(x, w.ctc_w, w.ctc_b);
  std::vector<double> out;
  for (const auto& row : logits) {
    const double mx = *std::max_element(row.begin(), row.end());
    double z = 0.0;
    // With the maximum subtracted no exponent exceeds 0, so large logits cannot overflow exp; the
    // shift cancels out in the log.
    for (double v : row) z += std::exp(v - mx);
    for (double v : row) out.push_back(v - mx - std::log(z));
  }
  return out;
}

}  // namespace sensevoice_test
