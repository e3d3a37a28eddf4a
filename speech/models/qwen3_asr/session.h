// The qwen3_asr session: the single and batched key/value caches kept between runs, the
// host buffers every run reuses, and the compute helpers over the session's scheduler.
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/causal_lm.h"
#include "speech/core/model.h"

struct ggml_cgraph;

namespace transcribe::qwen3_asr {

struct QwenAsrModel;

// Positions of the single cache a new session starts with.
inline constexpr int32_t kInitialKvPositions = 2048;

struct QwenAsrSession final : transcribe_session {
  ~QwenAsrSession() override;

  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t kv_batched_n = 0;         // utterances the batched cache was made for
  int32_t kv_batched_capacity = 0;  // positions per utterance
  std::vector<float> mel;           // n_mels rows of the last utterance's frames
  std::vector<float> enc_out;       // T_enc rows of output_dim values
  bool encoder_use_flash = false;
  bool decoder_use_flash = true;
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// 0 F32 when the session asked for flash attention off, else 1 F16.
int32_t kv_type_for(const QwenAsrSession& session);

// Frees the session's graph context and makes a fresh descriptor-only one of `mib` MiB; 0 or 4.
transcribe_status new_compute_ctx(QwenAsrSession& session, size_t mib);
// The session's scheduler over the model's backends, made on first use.
bool ensure_scheduler(QwenAsrSession& session, const QwenAsrModel& model);
// Resets the scheduler and allocates the graph on it.
bool allocate_graph(QwenAsrSession& session, ggml_cgraph* graph);
// Computes an allocated graph with the session's thread count; ggml's status.
int compute_graph(QwenAsrSession& session, ggml_cgraph* graph);
// Asks the abort callback; a true answer sets the aborted flag.
bool abort_requested(QwenAsrSession& session);

}  // namespace transcribe::qwen3_asr
