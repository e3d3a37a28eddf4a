/*
 * Takes one utterance from samples to encoder frames and supplies the helpers that turn compute
 * statuses into booleans. The encoder pass first builds a graph that describes tensors without
 * storage, then has the scheduler allocate it, and only then can samples and positions be
 * uploaded, the graph computed and the result copied out. The session owns the context and
 * scheduler used throughout, so the graph's tensor pointers belong to this pass, while the
 * returned frames are an independent copy.
 */
#include "speech/models/moonshine/run_support.h"

#include <cstdio>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/session_compute.h"
#include "speech/core/session_graph.h"

namespace transcribe::moonshine {
namespace {

void dump_encoder(const MoonshineEncoderGraph& g) {
  dump_tensor("enc.audio.in", g.audio, "encoder.audio.in");
  dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
  dump_tensor("enc.groupnorm.out", g.groupnorm, "encoder.groupnorm");
  dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
  dump_tensor("enc.conv3.out", g.conv3, "encoder.conv3");
  dump_block_outputs("enc", "encoder", g.blocks);
  dump_tensor("enc.final", g.output, "encoder.final");
}

}  // namespace

bool compute(MoonshineSession& session, ggml_cgraph* graph) {
  return compute_graph(session, graph) == GGML_STATUS_SUCCESS;
}

bool compute_step(MoonshineSession& session, ggml_cgraph* graph) {
  return compute_step_graph(session, graph) == GGML_STATUS_SUCCESS;
}

// Doubles from 64 until cap is covered: cap 100 gives 128, and cap 64 or less gives 64. The second
// loop condition stops at 2^30, because one more doubling would overflow int32_t.
int32_t step_window(int32_t cap) {
  int32_t window = 64;
  while (window < cap && window < (1 << 30)) window *= 2;
  return window;
}

transcribe_status encode_utterance(MoonshineSession& session, const MoonshineModel& model,
                                   const float* samples, int32_t n_samples, bool dump, EncoderPass& out) {
  // The absence of dumping marks a batched call; in that mode scheduler and compute failures are
  // reported by status alone.
  const bool batched = !dump;
  const char* caller = batched ? "moonshine encode" : "moonshine run";
  if (!reset_compute_ctx(session, kEncoderContextBytes)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: compute context allocation failed%s%s", caller,
               batched ? "" : " (encoder)", kOutOfMemory);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const MoonshineEncoderGraph g = build_encoder_graph(session.graph_ctx, model.weights, model.hparams,
                                                      n_samples, session.encoder_use_flash);
  // Too few samples for one encoder frame is the caller's input, not a fault of the model file.
  if (g.T_enc < 1 && encoder_frames(model.hparams, n_samples) < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (g.audio == nullptr || g.output == nullptr || g.graph == nullptr || g.T_enc < 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(session, model.selection, kLargeGraphSchedulerNodes)) {
    if (!batched) log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Checked before allocation, so a graph that is too large ends in a status instead of a failed
  // allocation.
  if (!graph_fits_memory(session.sched, g.graph, caller)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(session, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: encoder graph allocation failed%s", caller, kOutOfMemory);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(g.T_enc));
  for (int32_t t = 0; t < g.T_enc; ++t) positions[static_cast<size_t>(t)] = t;
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const int64_t t0 = ggml_time_us();
  const bool ok = compute(session, g.graph);
  // Times the compute call alone, without graph building or upload, and is written even when
  // compute fails; T_enc and frames are set only on success.
  out.compute_us = ggml_time_us() - t0;
  if (!ok) {
    if (!batched) log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: encoder compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Must follow compute, since the tapped tensors hold no results before it.
  if (dump) dump_encoder(g);
  out.T_enc = g.T_enc;
  out.frames.resize(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, out.frames.data(), 0, out.frames.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
