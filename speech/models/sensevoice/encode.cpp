/*
 * Runs one encoder pass: builds a graph for the requested frame and batch counts, places it on the
 * session's scheduler, uploads the inputs, computes, and copies the log-probabilities to host
 * memory. The graph context is rebuilt for each pass, while the scheduler and the position table's
 * storage stay in the session, so passes on one session must not overlap. Uploads have to follow
 * allocation, because the input tensors have no memory before it, and results are read only after
 * a successful compute.
 */
#include "speech/models/sensevoice/encode.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/session_compute.h"
#include "speech/core/session_graph.h"
#include "speech/models/sensevoice/encoder_graph.h"

namespace transcribe::sensevoice {
namespace {

constexpr size_t kGraphContextBytes = 8u * 1024 * 1024;
constexpr int kPrefixFrames = 4;

// Made on the first pass and reused afterwards. The copy keeps the model's backend order, which
// ggml's scheduler treats as priority.
bool ensure_scheduler(SenseVoiceSession& session, const SenseVoiceModel& model) {
  if (session.sched != nullptr) return true;
  const std::vector<ggml_backend_t> backends(model.selection.backends.begin(),
                                             model.selection.backends.end());
  session.sched = new_session_scheduler(&session, backends, kSchedulerNodes);
  return session.sched != nullptr;
}

// Freeing the old context invalidates every tensor of the previous graph. The final true is
// no_alloc: the context holds descriptors only, so its size does not grow with the audio length.
bool fresh_graph_context(SenseVoiceSession& session) {
  if (session.graph_ctx != nullptr) ggml_free(session.graph_ctx);
  ggml_init_params params{kGraphContextBytes, nullptr, true};
  session.graph_ctx = ggml_init(params);
  return session.graph_ctx != nullptr;
}

transcribe_status out_of_memory(const char* what) {
  log_printf(TRANSCRIBE_LOG_ERROR,
             "sensevoice run: %s — out of memory. Split long audio into shorter segments (see "
             "transcribe_capabilities.max_audio_ms).",
             what);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

void dump_taps(const SenseVoiceEncoderGraph& g) {
  for (const auto& [tensor, group] : g.taps) dump_tensor(ggml_get_name(tensor), tensor, group.c_str());
}

}  // namespace

bool sensevoice_ready(const transcribe_session* session) {
  // Comparing the ops table proves the model's family before the downcast below; a session of
  // another family stops here.
  if (session == nullptr || session->model == nullptr || session->model->ops != &sensevoice_arch_ops)
    return false;
  const auto* model = static_cast<const SenseVoiceModel*>(session->model);
  return model->selection.primary != nullptr && model->frontend != nullptr;
}

transcribe_status sensevoice_encode(SenseVoiceSession& session, const SenseVoiceModel& model,
                                    const EncodeRequest& r) {
  const SenseVoiceHParams& hp = model.hparams;
  if (!fresh_graph_context(session)) return out_of_memory("compute context allocation failed");
  const SenseVoiceEncoderGraph g =
      sensevoice_encoder_graph(session.graph_ctx, model.weights, hp, r.frames, r.batch, r.with_masks);
  if (g.log_probs == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(session, model)) return out_of_memory("scheduler allocation failed");
  if (!graph_fits_memory(session.sched, g.graph, "sensevoice run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Clears the assignments of the previous pass, whose tensors went with the old context, before a
  // different graph is allocated.
  ggml_backend_sched_reset(session.sched);
  if (!ggml_backend_sched_alloc_graph(session.sched, g.graph))
    return out_of_memory("encoder graph allocation failed");

  const size_t d_in = static_cast<size_t>(hp.d_input);
  // Positions and masks cover the prefix as well, while the feature upload does not: 100 frames
  // mean 104 rows but 100 uploaded feature rows.
  const size_t rows = static_cast<size_t>(r.frames) + kPrefixFrames;
  ggml_backend_tensor_set(g.input, r.features, 0,
                          static_cast<size_t>(r.batch) * r.frames * d_in * sizeof(float));
  const int32_t lid = r.language_id;
  const int32_t event_emo[2] = {kEventPrefix, kEmotionPrefix};
  const int32_t textnorm = r.textnorm_id;
  ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
  ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
  ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);
  sinusoidal_pos_table(session.pos_table, hp.d_input, static_cast<int>(rows));
  ggml_backend_tensor_set(g.pos, session.pos_table.data(), 0, session.pos_table.size() * sizeof(float));
  // The graph creates both masks or neither, so one test covers both. The lengths then need one
  // entry per utterance, prefix frames included.
  if (g.attn_pad_mask != nullptr) {
    fill_additive_length_mask(g.attn_pad_mask, r.lengths, static_cast<int>(rows), r.batch);
    fill_binary_length_mask(g.conv_pad_mask, r.lengths, static_cast<int>(rows), r.batch);
  }

  if (r.batch == 1) dump_tensor("frontend.in", g.input, "frontend.in");
  use_run_threads(session, GraphSize::window, nullptr);
  const int64_t t0 = ggml_time_us();
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
  // Stored before the status is examined, so a failed compute also leaves its elapsed time.
  session.encode_us = ggml_time_us() - t0;
  if (status != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: graph compute failed (%d)", r.caller, static_cast<int>(status));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  dump_taps(g);
  // The copy is flat, with V values per row and the rows of one utterance together: utterance b
  // starts at b * rows * V.
  session.log_probs.resize(static_cast<size_t>(ggml_nelements(g.log_probs)));
  ggml_backend_tensor_get(g.log_probs, session.log_probs.data(), 0, session.log_probs.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice
