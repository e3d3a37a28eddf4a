// Settings of a granite model, one field per GGUF key in the file's table order, the ids
// load derives from the tokenizer, and the sizes derived from them: the longest audio the
// decoder context holds and the decoder budget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::granite {

// A UINT32 key beyond the int range is refused as it is read, by its bound; only a token id
// reads as -1 ("none").
struct GraniteHParams : FrontendKeys {
  std::string variant;  // stt.variant; empty selects the default instruction

  int32_t enc_n_layers = 0;                // L_e
  int32_t enc_hidden = 0;                  // E
  int32_t enc_n_heads = 0;                 // H
  int32_t enc_head_dim = 0;                // D
  int32_t enc_input_dim = 0;               // I
  int32_t enc_output_dim = 0;              // O
  int32_t enc_ff_mult = 0;                 // F
  int32_t enc_conv_kernel = 0;             // K
  int32_t enc_conv_expansion = 0;          // X
  int32_t enc_max_pos_emb = 0;             // P
  int32_t enc_context_size = 0;            // S
  std::vector<int32_t> cat_hidden_layers;  // C

  int32_t proj_n_layers = 0;         // L_p
  int32_t proj_hidden = 0;           // Q
  int32_t proj_intermediate = 0;     // Q_i
  int32_t proj_n_heads = 0;          // N_p
  int32_t proj_encoder_hidden = 0;   // E_p
  int32_t proj_cross_attn_freq = 0;  // stored
  std::string proj_hidden_act;
  float proj_layer_norm_eps = 0.0f;
  int32_t proj_max_pos_emb = 0;  // stored
  std::string proj_position_embedding_type;

  int32_t dec_n_layers = 0;      // L_d
  int32_t dec_hidden = 0;        // T
  int32_t dec_intermediate = 0;  // T_i
  int32_t dec_n_heads = 0;       // T_h
  int32_t dec_n_kv_heads = 0;    // T_kv
  int32_t dec_head_dim = 0;      // T_d
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;  // N_ctx
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;  // V
  float embedding_multiplier = 0.0f;
  float logits_scaling = 0.0f;
  float attention_multiplier = 0.0f;
  float residual_multiplier = 0.0f;
  int32_t audio_token_id = 0;   // stored
  int32_t downsample_rate = 0;  // Dr
  int32_t window_size = 0;      // W

  std::string mel_norm = "htk";
  bool center = true;  // stored

  // From the tokenizer at load.
  int32_t n_pieces = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t pad_id = -1;
};

// Reads every key in table order, then checks; 0, 1 without metadata, or 4 after the message.
transcribe_status load_hparams(const gguf_context* gguf, GraniteHParams& hp);

// Audio embeddings per projector window, or 0 when the sizes do not give one.
int32_t queries_per_window(const GraniteHParams& hp);

// The longest audio whose embeddings, after 320 tokens of prompt and output allowance,
// fit the decoder context; 0 when it cannot be computed.
uint64_t max_audio_ms(const GraniteHParams& hp);

struct DecoderBudget {
  bool present = false;
  int32_t context_tokens = 0;
  int32_t prompt_allowance = 0;
  int32_t output_reserve = 0;
  double audio_ms_per_token = 0.0;
  uint64_t kv_elements_per_token = 0;
};
DecoderBudget decoder_budget(const GraniteHParams& hp);

// Tokens every run keeps free for generation, and the prompt allowance of the budget.
inline constexpr int32_t kOutputReserve = 256;
inline constexpr int32_t kPromptAllowance = 64;

}  // namespace transcribe::granite
