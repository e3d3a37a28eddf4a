// The SenseVoice model: SAN-M encoder with four learned prefix queries and a CTC head over
// Kaldi filterbank features stacked at a low frame rate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/core/family_keys.h"
#include "speech/core/family_model.h"
#include "speech/core/fbank_frontend.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/model.h"
#include "speech/core/sanm_stack.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe {
extern const transcribe_arch_ops sensevoice_arch_ops;
}

namespace transcribe::sensevoice {

// Rows of the prefix embedding table ("enc.embed.weight").
constexpr int kPrefixRows = 16;
constexpr int kEventPrefix = 1;
constexpr int kEmotionPrefix = 2;

struct SenseVoicePrefixIds {
  int32_t lang_auto = 0;
  int32_t lang_zh = 0;
  int32_t lang_en = 0;
  int32_t lang_yue = 0;
  int32_t lang_ja = 0;
  int32_t lang_ko = 0;
  int32_t lang_nospeech = 0;
  int32_t withitn = 0;
  int32_t woitn = 0;
};

struct SenseVoiceHParams : FrontendGeometry {
  int32_t n_blocks = 0;
  int32_t tp_blocks = 0;
  int32_t d_model = 0;
  int32_t d_input = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t kernel_size = 0;
  int32_t sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  SenseVoicePrefixIds prefix;

  std::string fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true;
  bool snip_edges = true;
  int32_t lfr_m = 0;
  int32_t lfr_n = 0;

  int32_t vocab_size = 0;  // tokens the tokenizer loaded
};

// The SAN-M encoder's layers and norms, between the front end's normalisation and prefix
// embedding and the CTC head.
struct SenseVoiceWeights : SanmEncoderWeights {
  ggml_tensor* cmvn_shift = nullptr;
  ggml_tensor* cmvn_scale = nullptr;
  ggml_tensor* embed = nullptr;  // [d_input, 16]
  ggml_tensor* ctc_w = nullptr;  // [d_model, V]
  ggml_tensor* ctc_b = nullptr;
};

struct SenseVoiceModel : FamilyModel<SenseVoiceHParams> {
  SenseVoiceModel() : FamilyModel(&sensevoice_arch_ops) {}

  SenseVoiceWeights weights;
  std::unique_ptr<FbankFrontend> frontend;
};

transcribe_status sensevoice_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                                  transcribe_model** out);
transcribe_status sensevoice_read_hparams(const gguf_context* gguf, SenseVoiceHParams& out);
transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp,
                                           SenseVoiceWeights& out);
}  // namespace transcribe::sensevoice
