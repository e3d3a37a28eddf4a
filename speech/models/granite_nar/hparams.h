// Settings of a granite NAR model, one field per GGUF key in the files' order, the ids load
// takes from the tokenizer, and the limits derived from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::granite_nar {

// A UINT32 key beyond the int range is refused as it is read, by its bound; only a token id
// reads as -1 ("none").
struct GraniteNarHParams : FrontendGeometry {
  int32_t enc_n_layers = 0;    // L_e
  int32_t enc_hidden = 0;      // E
  int32_t enc_n_heads = 0;     // H
  int32_t enc_head_dim = 0;    // D
  int32_t enc_input_dim = 0;   // I = 2 x mel bins
  int32_t enc_output_dim = 0;  // O, character classes, blank 0
  int32_t bpe_output_dim = 0;  // B, 0 = no BPE head
  int32_t bpe_pool_window = 0;
  int32_t bpe_blank_id = 0;
  int32_t self_cond_layer = 0;
  int32_t ff_mult = 0;         // F
  int32_t conv_kernel = 0;     // K
  int32_t conv_expansion = 0;  // C
  int32_t max_pos_emb = 0;     // P
  int32_t context_size = 0;    // S
  std::vector<int32_t> layer_indices = {-1};

  int32_t prj_n_layers = 0;            // L_p
  int32_t prj_hidden = 0;              // Q
  int32_t prj_mlp_ratio = 0;           // M
  int32_t prj_n_heads = 0;             // N_p
  int32_t prj_encoder_dim = 0;         // E_p
  int32_t prj_num_encoder_layers = 0;  // N_l
  int32_t prj_block_size = 0;          // Bs
  int32_t prj_downsample = 0;          // Dr
  int32_t prj_llm_dim = 0;
  float prj_layernorm_eps = 0.0f;
  bool prj_attn_bias = true;
  bool prj_mlp_bias = true;
  bool scale_projected_embeddings = true;

  int32_t dec_n_layers = 0;  // L_d
  int32_t dec_hidden = 0;    // T
  int32_t dec_intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;  // N_ctx
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;  // V
  float embedding_multiplier = 0.0f;
  float logits_scaling = 0.0f;
  float attention_multiplier = 0.0f;
  float residual_multiplier = 0.0f;
  int32_t bos_id = -1;  // replaced by the tokenizer's at load
  int32_t eos_id = -1;  // replaced by the tokenizer's at load; the text slot token
  int32_t pad_id = -1;

  std::string pad_mode = "reflect";
  std::string mel_norm = "htk";
  std::vector<std::string> ctc_chars;
};

// Reads every key in order, then checks the relations the graphs rely on; 0, 1 (no
// metadata) or 4 after the message.
transcribe_status load_hparams(const gguf_context* gguf, GraniteNarHParams& hp);

// Audio tokens per projector window: Bs / Dr, 3 when Dr is 0; 0 when it cannot be formed.
int32_t queries_per_window(const GraniteNarHParams& hp);

// The longest audio whose tokens leave kTextReserve positions of the context free; 0 when
// the sizes do not allow one.
uint64_t max_audio_ms(const GraniteNarHParams& hp);

// Text positions kept free of audio in the decoder context.
inline constexpr int32_t kTextReserve = 256;

// The decoder-context budget a model announces.
struct DecoderBudget {
  bool present = false;
  int32_t context_tokens = 0;
  int32_t prompt_allowance = 0;
  int32_t output_reserve = 0;
  double audio_ms_per_token = 0.0;
  uint64_t kv_elements_per_token = 0;
};
DecoderBudget decoder_budget(const GraniteNarHParams& hp);

}  // namespace transcribe::granite_nar
