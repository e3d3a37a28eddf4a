// The streaming Moonshine model: raw samples cut into fixed frames, a convolutional
// embedder and a transformer encoder whose every layer attends inside a sliding window, an
// adapter that adds a learned position per encoder frame, and a rotary decoder with
// cross-attention and its own output head. Bounded receptive fields let a stream make
// frames final while audio keeps arriving.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "speech/core/encdec_blocks.h"
#include "speech/core/family_model.h"
#include "speech/core/model.h"
#include "speech/core/rotary_model.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe {
extern const transcribe_arch_ops moonshine_streaming_arch_ops;
}

namespace transcribe::moonshine_streaming {

constexpr const char* kFamily = "moonshine_streaming";

struct MoonshineStreamingHParams : RotaryHParams {
  int32_t enc_head_dim = 0;
  int32_t dec_head_dim = 0;
  float frame_ms = 0.0f;
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // per layer: left width, right width
  bool tie_word_embeddings = false;
  float partial_rotary_factor = 0.8f;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  bool cap_streaming = true;

  int32_t window_left(int layer) const { return sliding_windows[static_cast<size_t>(2 * layer)]; }
  int32_t window_right(int layer) const { return sliding_windows[static_cast<size_t>(2 * layer + 1)]; }
  // Samples per encoder frame.
  int32_t encoder_frame_samples() const { return 4 * frame_len; }
};

using MoonshineStreamingEncoderLayer = rotary_encdec::EncoderLayerWeights;
using MoonshineStreamingDecoderLayer = rotary_encdec::DecoderLayerWeights;

struct MoonshineStreamingWeights {
  ggml_tensor* comp_log_k = nullptr;  // [1]
  ggml_tensor* linear_w = nullptr;    // [W, d]
  ggml_tensor* conv1_w = nullptr;     // [5, d, 2d]
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;  // [5, 2d, d]
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<MoonshineStreamingEncoderLayer> encoder;
  ggml_tensor* pos_emb = nullptr;       // [d, P]
  ggml_tensor* adapter_proj = nullptr;  // [d, D] or null
  ggml_tensor* token_embd = nullptr;    // [D, V]
  ggml_tensor* dec_final_norm = nullptr;
  ggml_tensor* lm_head = nullptr;  // [D, V]
  std::vector<MoonshineStreamingDecoderLayer> decoder;
};

struct MoonshineStreamingModel : FamilyModel<MoonshineStreamingHParams> {
  MoonshineStreamingModel() : FamilyModel(&moonshine_streaming_arch_ops) {}

  MoonshineStreamingWeights weights;
};

using MoonshineStreamingKvCache = rotary_encdec::KvCache;

// What a stream keeps between feeds.
struct StreamState {
  std::vector<float> pcm;                   // received samples not yet dropped
  int64_t pcm_start = 0;                    // absolute index of pcm[0]
  std::vector<std::vector<float>> cross_k;  // per decoder layer: D floats per committed frame
  std::vector<std::vector<float>> cross_v;
  int32_t n_committed = 0;
  int32_t n_decoded = 0;
  std::deque<std::vector<int32_t>> history;  // the most recent decodes' token ids
  int32_t left_total = 0;
  int32_t right_total = 0;
  int32_t margin = 4;
  int32_t frame_samples = 0;  // E
  int32_t interval_frames = 1;
};

struct MoonshineStreamingSession : RotarySession {
  StreamState stream;
};

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n_utterances,
                            const transcribe_run_params* params);
transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* run_params,
                                  const transcribe_stream_params* stream_params);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* stream_params);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);
bool ext_check(const transcribe_model* model, int32_t kind, uint32_t fourcc);

transcribe_status read_hparams(const gguf_context* gguf, MoonshineStreamingHParams& out);
transcribe_status load_tensors(ggml_context* weights, const MoonshineStreamingHParams& hparams,
                               MoonshineStreamingWeights& out);

bool reset_compute_ctx(MoonshineStreamingSession& session, size_t bytes);

rotary_encdec::AttentionShape encoder_attention(const MoonshineStreamingHParams& hp, bool flash);
rotary_encdec::Rotary decoder_rotary(const MoonshineStreamingHParams& hp);

}  // namespace transcribe::moonshine_streaming
