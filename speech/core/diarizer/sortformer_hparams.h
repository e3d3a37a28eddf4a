// Hyperparameters of the sortformer speaker diarizer, read from the "stt.sortformer.*" and
// "stt.frontend.*" keys of a sortformer file or of a parakeet file that embeds one.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/family_keys.h"
#include "speech/core/mel_frontend.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::sortformer {

// The front end's geometry keys come from the shared record; its type key is not read (the
// diarizer's front end is always log-mel).
struct SortformerHParams : FrontendGeometry {
  int32_t max_speakers = 0;  // S
  int32_t frame_hop = 0;     // audio samples per output frame
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;  // D
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_conv_kernel = 0;
  int32_t enc_subsampling_factor = 0;
  int32_t enc_subsampling_channels = 0;
  int32_t enc_feat_in = 0;
  int32_t enc_pos_emb_max_len = 0;
  std::string enc_conv_norm_type;
  int32_t tf_n_layers = 0;
  int32_t tf_d_model = 0;  // E
  int32_t tf_n_heads = 0;  // H
  int32_t tf_d_ff = 0;     // F
  std::string tf_activation;
  bool tf_pre_ln = false;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  int32_t stream_chunk_len = 0;
  int32_t stream_spkcache_len = 0;
  int32_t stream_fifo_len = 0;
  int32_t stream_spkcache_update_period = 0;

  // Milliseconds per output frame.
  double frame_ms() const;
};

// Reads every key; 4 after "sortformer: missing KV %s", a wrong type, a size out of range
// or a transformer the network cannot run.
transcribe_status sortformer_read_hparams(const gguf_context* gguf, SortformerHParams& hp);

// The log-mel settings the diarizer's front-end is built from.
MelFrontendConfig sortformer_frontend_config(const SortformerHParams& hp);

// Mel bins left after the three stride-2 subsampling stages.
int32_t sortformer_pre_encode_bins(int32_t num_mels);

}  // namespace transcribe::sortformer
