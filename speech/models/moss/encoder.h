// The moss audio path: the Whisper-style encoder over fixed chunks of the audio, and the
// adaptor that merges groups of encoder frames into embeddings of the decoder's width.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/include/transcribe.h"
#include "speech/models/moss/hparams.h"
#include "speech/models/moss/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::moss {

struct MossModel;
struct MossSession;

struct MossEncoderGraph {
  ggml_tensor* mel = nullptr;      // "enc.mel.in" F32 [n_frames, num_mel_bins]
  ggml_tensor* output = nullptr;   // "enc.ln_post.out" [D, n_frames / 2]
  ggml_tensor* pos_add = nullptr;  // "enc.pos_add.out"
  ggml_tensor* first_block = nullptr;
  ggml_tensor* last_block = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct MossAdaptorGraph {
  ggml_tensor* input = nullptr;   // "enc.merge.in" F32 [D, T_trim]
  ggml_tensor* output = nullptr;  // "enc.adaptor.out" [H, T_trim / merge]
  ggml_tensor* merged = nullptr;  // "enc.merge.out"
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0;
};

// Audio embeddings of n samples: ceil(n / (2 hop merge)); 0 when n < 1.
int32_t audio_token_count(int64_t n, const MossHParams& hp);
// Samples per encoder chunk: n_samples when set, else 30 s.
int64_t chunk_samples(const MossHParams& hp);

MossEncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     int32_t n_mel_frames, bool use_flash);
MossAdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     int32_t T_trim);

// Encodes n samples into `out` (T_enc rows of hidden_size). `single`: the run slot's
// dumps. Front-end and compute times are added to the two accumulators (microseconds).
transcribe_status encode(MossSession& session, const MossModel& model, const float* samples, int64_t n,
                         bool single, std::vector<float>& out, int32_t& T_enc, int64_t& mel_us,
                         int64_t& encode_us);

}  // namespace transcribe::moss
