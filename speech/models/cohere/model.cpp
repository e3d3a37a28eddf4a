/*
 * Loads a cohere model through the shared encoder-decoder loader, steered by a table of this
 * family's callbacks for hyperparameters, tokenizer check, tensor binding and bias folding. The
 * folding changes weight data in place and drops the query biases it has used up. The model also
 * describes its decoder to the shared decoder code.
 */
#include "speech/models/cohere/model.h"

#include <memory>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/encdec_family.h"
#include "speech/core/encdec_load.h"
#include "speech/core/family_model.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/teardown.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::cohere {
namespace {

constexpr const char* kFamily = "cohere";

void set_capabilities(CohereModel& model) {
  model.capabilities.translate = 0;
  model_set_languages(&model, {});
}

// The tokenizer names the token that ends the transcript.
transcribe_status check_tokenizer(CohereModel& model) {
  model.hparams.eos_id = model.tokenizer.eos_token_id;
  // The run takes this id as its end-of-sequence token, so a tokenizer without one fails the load
  // here, not at the first decode.
  if (model.hparams.eos_id < 0) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

void fold_q_bias(CohereModel& model) {
  fuse_q_bias_into_pos_bias(model);
}

constexpr encdec::FamilyLoad<CohereModel, CohereHParams, CohereWeights> kLoad{
    kFamily,          "cohere-asr",    set_capabilities,    load_cohere_hparams,
    max_audio_ms_for, check_tokenizer, load_cohere_tensors, false,
    fold_q_bias};

}  // namespace

CohereModel::CohereModel() {
  ops = &cohere_asr_arch_ops;
}

encdec::DecoderSpec CohereModel::decoder_spec() const {
  encdec::DecoderSpec spec =
      encdec::decoder_spec_for(kFamily, hparams.dec, hparams.dec_activation, hparams.head_log_softmax);
  // These two flags ask for the block outputs and embedding tensors that the single run's decoder
  // dump writes out.
  spec.block_outputs = true;
  spec.mark_embed_taps = true;
  return spec;
}

// Works on host copies, since the weights may live in device memory: it reads three vectors per
// layer, adds, and writes two back. With q 0.5, u 0.25 and v -0.5 the new biases are 0.75 and 0.
// Each tensor is read as d_model 32-bit floats, so it must have that type and length.
size_t fuse_q_bias_into_pos_bias(CohereModel& model) {
  if (model.weights.enc_layers.empty()) return 0;
  const int64_t d = model.hparams.enc_d_model;
  const int64_t H = model.hparams.enc_n_heads;
  // Nothing has been changed at this point, so the layers keep their separate query biases; the
  // load callback ignores the count of 0 and goes on.
  if (H < 1 || d % H != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
               static_cast<long long>(d));
    return 0;
  }
  const size_t bytes = static_cast<size_t>(d) * sizeof(float);
  std::vector<float> q(static_cast<size_t>(d)), u(q.size()), v(q.size());
  size_t fused = 0;
  for (BatchNormConformerLayer& l : model.weights.enc_layers) {
    ConformerLayerWeights& b = l.block;
    // A layer that lacks one of the three is left as it is, so a q_b that is still set means its
    // bias has not been folded.
    if (b.q_b == nullptr || b.pos_bias_u == nullptr || b.pos_bias_v == nullptr) continue;
    ggml_backend_tensor_get(b.q_b, q.data(), 0, bytes);
    ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, bytes);
    ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, bytes);
    for (size_t i = 0; i < q.size(); ++i) {
      u[i] += q[i];
      v[i] += q[i];
    }
    ggml_backend_tensor_set(b.pos_bias_u, u.data(), 0, bytes);
    ggml_backend_tensor_set(b.pos_bias_v, v.data(), 0, bytes);
    // Cleared only after both sums are written back. With the pointer gone, neither a later graph
    // nor a second call of this function can add the bias again.
    b.q_b = nullptr;
    ++fused;
  }
  if (fused != 0)
    log_printf(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
  return fused;
}

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  return encdec::load_family(meta, params, out, kLoad);
}

}  // namespace transcribe::cohere
