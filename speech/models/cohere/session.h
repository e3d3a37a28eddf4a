// The cohere session: the key/value cache kept between runs, host buffers reused by every
// run, and the compute helpers over the session's scheduler. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/model.h"
#include "speech/models/cohere/graphs.h"

struct ggml_cgraph;
struct ggml_tensor;

namespace transcribe::cohere {

struct CohereModel;

struct CohereSession final : transcribe_session {
  ~CohereSession() override;
  // The core has just freed the scheduler and compute context, and the tensor with them.
  void release_compute() override { enc_out = nullptr; }

  ggml_tensor* enc_out = nullptr;  // in graph_ctx
  CohereKvCache kv_cache;
  std::vector<float> mel;  // band-major features of the current run
  std::vector<float> pos_table;
  std::vector<float> enc_host;  // T_enc rows of D
  bool use_flash_encoder = true;
  bool use_flash_decoder = true;
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// Frees the session's compute context (forgetting the encoder-output handle) and makes a
// fresh descriptor-only one of `bytes`.
bool new_compute_ctx(CohereSession& session, size_t bytes);
// The session's scheduler over the model's backends, made on first use.
bool ensure_scheduler(CohereSession& session, const CohereModel& model);
// Resets the scheduler and allocates the graph on it.
bool allocate_graph(CohereSession& session, ggml_cgraph* graph);
// Computes an allocated graph with the session's thread count; ggml's status.
int compute_graph(CohereSession& session, ggml_cgraph* graph);

bool abort_requested(CohereSession& session);

}  // namespace transcribe::cohere
