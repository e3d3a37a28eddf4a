// The parakeet session: the per-run compute state and host buffers of the offline and
// batched runs. One thread at a time; nothing here is locked.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/diarizer/sortformer_stream.h"
#include "speech/core/model.h"
#include "speech/models/parakeet/decoders.h"
#include "speech/models/parakeet/stream.h"

struct ggml_cgraph;
struct ggml_tensor;

namespace transcribe::parakeet {

struct ParakeetModel;

struct ParakeetSession final : transcribe_session {
  // The core has just freed the scheduler and graph context, and the tensor with them.
  void release_compute() override { enc_out = nullptr; }

  ggml_tensor* enc_out = nullptr;  // in graph_ctx
  std::vector<float> mel;          // band-major features of the current run
  std::vector<float> pos_table;
  std::vector<float> mask;
  std::vector<float> enc_host;  // T rows of D
  std::vector<float> batch_mel;
  std::vector<DecoderEmission> emissions;
  ParakeetStreamState stream;
  // The embedded diarizer's features and streaming state (multitalker runs).
  std::vector<float> diar_mel;
  sortformer::SortformerStreamState diar_stream;
};

transcribe_status parakeet_session_init(transcribe_model* model, const transcribe_session_params* params,
                                        transcribe_session** out);

// Replaces the session's graph context with a fresh metadata-only one of `bytes`.
bool recreate_compute_ctx(ParakeetSession& session, size_t bytes);
// Creates the session's scheduler over the model's backends on first use.
bool ensure_scheduler(ParakeetSession& session, const ParakeetModel& model);
// Allocates the graph on the session's scheduler (reset first).
bool allocate_graph(ParakeetSession& session, ggml_cgraph* graph);
// Computes the allocated graph with the session's thread count; ggml's status.
int compute_graph(ParakeetSession& session, ggml_cgraph* graph);

}  // namespace transcribe::parakeet
