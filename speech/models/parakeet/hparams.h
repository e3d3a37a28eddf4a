// Hyperparameters of a parakeet model, one field per GGUF key, with their defaults and the
// validation that keeps every later size computation in range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::parakeet {

enum class ParakeetHeadKind : int32_t { tdt = 0, rnnt = 1, ctc = 2 };
enum class AttContextStyle : int32_t { regular = 0, chunked_limited = 1, chunked_limited_with_rc = 2 };
enum class ConvNormType : int32_t { batch_norm = 0, layer_norm = 1 };

// UINT32 keys are stored bit for bit, so values of 2^31 or more read as negative and fail
// the checks that need them positive.
struct ParakeetHparams : FrontendGeometry {
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  bool use_bias = false;
  bool xscaling = false;
  int32_t att_context_left = -1;
  int32_t att_context_right = -1;
  std::vector<int32_t> att_context_size_choices;  // flattened (left, right) pairs
  std::vector<int32_t> att_chunk_left_choices;
  std::vector<int32_t> att_chunk_chunk_choices;
  std::vector<int32_t> att_chunk_right_choices;
  AttContextStyle att_context_style = AttContextStyle::regular;
  int32_t conv_context_left = -1;
  int32_t conv_context_right = -1;
  ConvNormType conv_norm_type = ConvNormType::batch_norm;
  int32_t pre_encode_cache_size = 0;
  int32_t drop_extra_pre_encoded = 0;
  int32_t sampling_frames_first = 0;

  ParakeetHeadKind head_kind = ParakeetHeadKind::tdt;
  int32_t pred_hidden = 0;
  int32_t pred_n_layers = 0;
  int32_t pred_vocab = 0;  // blank is the last id
  int32_t joint_hidden = 0;
  int32_t joint_num_extra_outputs = 0;
  std::string joint_activation;
  std::vector<int32_t> tdt_durations;
  int32_t max_symbols = 0;

  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;

  int32_t num_prompts = 0;  // prompts are on when at least 1
  int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int32_t prompt_auto_id = -1;

  std::vector<int32_t> spk_kernel_layers;  // speaker kernels are on when not empty
  std::string spk_kernel_type;
  bool add_bg_spk_kernel = false;

  int32_t ctc_vocab = 0;  // vocabulary plus blank, from the shape of "head.ctc.weight"

  bool has_prompts() const { return num_prompts >= 1; }
  bool has_spk_kernels() const { return !spk_kernel_layers.empty(); }
  bool is_transducer() const { return head_kind != ParakeetHeadKind::ctc; }
};

transcribe_status load_parakeet_hparams(const gguf_context* gguf, ParakeetHparams& hp);

// Absent clears `out`; 4 after a message when the key is not an INT32 array.
transcribe_status read_i32_array_opt(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);

// Frame count after one stride-2, kernel-3 subsampling stage.
int32_t subsample_once(int32_t n, bool causal);
// After the three stages of the pre-encode.
int32_t subsample_thrice(int32_t n, bool causal);

}  // namespace transcribe::parakeet
