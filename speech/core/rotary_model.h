// The records the rotary encoder-decoder families (moonshine, moonshine_streaming) share:
// the hyperparameters both read alike and the session; each family adds its own.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/encdec_blocks.h"
#include "speech/core/model.h"

struct gguf_context;

namespace transcribe {

// The two stacks' shapes, the vocabulary and its special tokens, the attention options, the
// input and the capabilities. The family's record adds its front end and the options whose
// defaults differ between the families.
struct RotaryHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 0;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

// One stack's keys under "<root>encoder." or "<root>decoder.", in the order the files store
// them: n_layers, d_model, n_heads, n_kv_heads (optional; n_heads when absent), head_dim when
// `head_dim` is given, ffn_dim and activation.
transcribe_status read_rotary_encoder(const gguf_context* g, const char* family, const std::string& root,
                                      RotaryHParams& h, int32_t* head_dim = nullptr);
transcribe_status read_rotary_decoder(const gguf_context* g, const char* family, const std::string& root,
                                      RotaryHParams& h, int32_t* head_dim = nullptr);

// The vocabulary, the special tokens and the attention options under "<root>":
// decoder.vocab_size, decoder.max_position_embeddings, decoder.tie_word_embeddings (optional,
// `tie_default`), the bos, eos, pad and decoder start ids, then partial_rotary_factor and
// rope_theta (optional), attention_bias (optional, false) and pad_head_dim_to_multiple_of
// (optional). The tie and rotary fraction live in the family's record, whose defaults differ.
transcribe_status read_rotary_tokens(const gguf_context* g, const char* family, const std::string& root,
                                     RotaryHParams& h, bool tie_default, bool& tie_word_embeddings,
                                     float& partial_rotary_factor);

// The input's keys (stt.frontend.type and sample_rate) and the three capabilities every
// rotary family announces (lang_detect, translate, timestamps; optional, false).
transcribe_status read_rotary_input(const gguf_context* g, const char* family, RotaryHParams& h);

// The decoder's attention in both families: its heads split d_model evenly.
rotary_encdec::AttentionShape decoder_attention(const RotaryHParams& h, bool flash);

// A rotary family's session: the decoder's key/value cache and a flash choice per stack.
struct RotarySession : transcribe_session {
  ~RotarySession() override { rotary_encdec::kv_free(kv); }

  rotary_encdec::KvCache kv;
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
};

}  // namespace transcribe
