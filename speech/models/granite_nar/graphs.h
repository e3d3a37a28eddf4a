// The three graphs of a granite NAR run: the conformer encoder with its two CTC heads and
// layer captures, the windowed query projector, and the bidirectional decoder that scores
// every text slot in one pass. Builders only add nodes to a descriptor-only context the
// run owns; a record without a graph means the build failed (the builder has logged why).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe::granite_nar {

struct GraniteNarHParams;
struct GraniteNarWeights;

struct GraniteNarEncoderOutputs {
  ggml_tensor* mel_in = nullptr;           // F32 [I, N]
  ggml_tensor* attention_dists = nullptr;  // I32 [S * S]
  ggml_tensor* last_block_mask = nullptr;  // F32 [S, S, n_b]
  ggml_tensor* zero_pad = nullptr;         // F32 [E, n_b * S - N], only when N < n_b * S
  ggml_tensor* cat_out = nullptr;          // [E * N_l, N]
  ggml_tensor* ctc_logits = nullptr;       // [O, N]
  ggml_tensor* ctc_bpe_logits = nullptr;   // [B, N], null without the BPE head
  ggml_tensor* mid_blank_probs = nullptr;  // [N]
  ggml_cgraph* graph = nullptr;
  std::vector<ggml_tensor*> taps;  // kept only while dumping
  int32_t n_blocks = 0;
  int32_t last_block_len = 0;
};

struct GraniteNarProjectorOutputs {
  ggml_tensor* enc_in = nullptr;      // F32 [E_p * N_l, N]
  ggml_tensor* t_pad_zero = nullptr;  // F32 [Q, n_w * Bs - N], only when padding is needed
  ggml_tensor* out = nullptr;         // [llm_dim, n_w * q]
  ggml_tensor* qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0;
  int32_t n_tokens = 0;
  int32_t n_pad = 0;
};

struct GraniteNarDecoderOutputs {
  ggml_tensor* audio_in = nullptr;     // F32 [T, n_audio]
  ggml_tensor* text_ids = nullptr;     // I32 [n_text]
  ggml_tensor* positions = nullptr;    // I32 [n_audio + n_text]
  ggml_tensor* text_logits = nullptr;  // [V, n_text]
  ggml_tensor* flat_embeds = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_audio = 0;
  int32_t n_text = 0;
  int32_t n_total = 0;
};

GraniteNarEncoderOutputs build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                             const GraniteNarHParams& hp, int32_t n_frames);
GraniteNarProjectorOutputs build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                                 const GraniteNarHParams& hp, int32_t n_frames);
GraniteNarDecoderOutputs build_decoder_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                             const GraniteNarHParams& hp, int32_t n_audio, int32_t n_text);

// The encoder's host tables (see granite_conformer).
std::vector<int32_t> attention_dists(int32_t block_size, int32_t max_pos);
std::vector<float> last_block_mask(int32_t block_size, int32_t valid);

// The layer a `encoder.layer_indices` entry captures: k >= 1 is layer k - 1, 0 is layer 0,
// k < 0 counts from the end.
int32_t resolve_layer_index(int32_t entry, int32_t n_layers);

}  // namespace transcribe::granite_nar
