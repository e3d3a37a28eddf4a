// The voxtral_realtime session: the decoder caches kept between runs (single, batched), the
// encoder cache and state of a stream, the time conditioning baked for one delay, the host
// buffers every run reuses, and the compute helpers over the session's scheduler. One
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/causal_lm.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"
#include "speech/core/tensor_store.h"

struct ggml_backend_buffer;
struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::voxtral_realtime {

struct Model;

// Positions of the decoder cache a new session starts with.
inline constexpr int32_t kInitialKvPositions = 2048;
// Encoder cache rows of a stream, per layer.
inline constexpr int32_t kEncoderKvRows = 1536;

// What a stream keeps between feeds; absolute counts run from the stream's start.
struct StreamState {
  std::vector<float> samples;  // received and not yet dropped
  int64_t dropped = 0;         // samples removed from the front so far
  int64_t last_pass_count = 0;
  int32_t delay = -1;  // -1: no stream
  int32_t interval_ms = 1000;
  int64_t consumed_mel = 0;
  std::vector<float> conv0_cache;  // the last two mel frames before the next chunk, bins fastest
  std::vector<float> conv1_cache;  // the last first-convolution frame before the next chunk
  int32_t enc_write_row = 0;
  int64_t enc_row0_position = 0;
  int64_t enc_frames = 0;
  std::vector<float> embeddings;  // hidden_size values per audio token not yet decoded
  int64_t first_embedding = 0;
  int64_t audio_tokens = 0;
  bool prefilled = false;
  int64_t position = 0;
  int32_t last_token = 0;
  bool ended = false;
  std::vector<int32_t> generated;
  int64_t final_audio_tokens = -1;
  bool truncation_logged = false;
  std::vector<float> logits_prefill;  // kept for dumps
  std::vector<float> logits_gen8;
  int64_t mel_us = 0, conv_us = 0, enc_us = 0, compute_us = 0, dec_us = 0;
};

struct Session final : transcribe_session {
  ~Session() override;

  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t kv_batched_n = 0;         // clips the batched cache was built for
  int32_t kv_batched_capacity = 0;  // positions per clip
  causal_lm::KvCache enc_kv;        // the stream's encoder keys and values
  std::vector<float> mel;           // band-major features of the current clip or pass
  std::vector<float> audio_embd;    // hidden_size values per audio token
  StreamState stream;

  // The feed-forward norm weights of every decoder layer, conditioned on `ada_delay`.
  TensorStore ada;
  ggml_tensor* ada_scale = nullptr;  // "ada.scale_all" [hidden_size, n_layers]
  int32_t ada_delay = -1;

  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// The graph plumbing every session shares.
using transcribe::abort_requested;
using transcribe::allocate_graph;
using transcribe::kv_type_for;
using transcribe::new_compute_ctx;

// The session's scheduler over the model's backends, made on first use.
bool ensure_scheduler(Session& session, const Model& model);
// Frees the session's graph context and makes a fresh one of `bytes`; 0, or 7 after
// "voxtral_realtime: compute context allocation failed — out of memory."
transcribe_status reset_compute_ctx(Session& session, size_t bytes);
// Computes an allocated graph with the session's thread count; true on success.
bool compute_graph(Session& session, ggml_cgraph* graph);
// A one-token decoder step (see speech/core/session_graph.h).
bool compute_step_graph(Session& session, ggml_cgraph* graph);

}  // namespace transcribe::voxtral_realtime
