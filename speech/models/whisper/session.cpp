/*
 * Manages the memory, scheduler and thread counts a session keeps between graphs, and runs the
 * encoder on them. An encoder pass resets the graph context, builds the graph, adds a copy into
 * the persistent output tensor, allocates on the scheduler, uploads the mel data and computes, in
 * that order. The context holds tensor descriptions, while their data lives in backend buffers.
 * Thread counts are first set with the scheduler, and compute_step later adjusts the one for steps
 * from measured times.
 */
#include "speech/models/whisper/session.h"

#include <algorithm>
#include <cstdio>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/family_session.h"
#include "speech/core/log.h"
#include "speech/core/session_compute.h"
#include "speech/models/whisper/graphs.h"
#include "speech/models/whisper/model.h"

namespace transcribe::whisper {

WhisperSession::~WhisperSession() {
  kv_cache_free(kv_cache);
  candidate_cache_free(candidates);
  enc_out_free(enc_out);
}

transcribe_status whisper_session_init(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out) {
  return new_family_session<WhisperSession>(model, &whisper_arch_ops, params, out, [](WhisperSession& s) {
    s.kv_cache.n_batch = 1;
    // Both flags get their defaults before apply_flash_env is handed them.
    s.enc_use_flash = true;
    s.dec_use_flash = true;
    apply_flash_env(s.enc_use_flash, s.dec_use_flash);
    return TRANSCRIBE_OK;
  });
}

bool ensure_compute_ctx(WhisperSession& session, size_t bytes) {
  // A larger context is kept too: one of 16 MiB serves a request for 8 MiB. The reset empties it,
  // so tensors and graphs built in it earlier must not be used afterwards.
  if (session.graph_ctx != nullptr && session.graph_ctx_size >= bytes) {
    ggml_reset(session.graph_ctx);
    return true;
  }
  return recreate_compute_ctx(session, bytes);
}

bool recreate_compute_ctx(WhisperSession& session, size_t bytes) {
  if (session.graph_ctx != nullptr) ggml_free(session.graph_ctx);
  // Cleared before the new attempt, so that a failed ggml_init leaves no dangling pointer and the
  // next ensure_compute_ctx tries again.
  session.graph_ctx = nullptr;
  session.graph_ctx_size = 0;
  // The last value is no_alloc: the context stores descriptions only, and `bytes` need not cover
  // tensor data.
  ggml_init_params params{bytes, nullptr, true};
  session.graph_ctx = ggml_init(params);
  if (session.graph_ctx == nullptr) return false;
  session.graph_ctx_size = bytes;
  return true;
}

void enc_out_free(EncoderOutput& holder) {
  holder.store.release();
  holder = EncoderOutput{};
}

// The old tensor goes first, so graphs that refer to it are invalid from here on, even on failure.
// A failure leaves the holder empty, which makes the next whisper_encode try again.
bool enc_out_init(EncoderOutput& holder, ggml_backend_t backend, int32_t d, int32_t T) {
  enc_out_free(holder);
  // Room for the description of the single tensor plus a little slack; its d * T floats go into
  // the backend buffer.
  ggml_init_params params{ggml_tensor_overhead() + 256, nullptr, true};
  holder.store.ctx.reset(ggml_init(params));
  if (holder.store.ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper enc_out: ggml_init failed");
    return false;
  }
  holder.tensor = ggml_new_tensor_2d(holder.store.ctx.get(), GGML_TYPE_F32, d, T);
  ggml_set_name(holder.tensor, "enc_out");
  // Allocates the tensors already in the context, so the tensor has to be created before this.
  holder.store.buffer.reset(ggml_backend_alloc_ctx_tensors(holder.store.ctx.get(), backend));
  if (holder.store.buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed");
    enc_out_free(holder);
    return false;
  }
  holder.d = d;
  holder.T = T;
  return true;
}

bool ensure_scheduler(WhisperSession& session, const WhisperModel& model) {
  // Thread counts are chosen only along with a new scheduler; while one exists, the counts in the
  // session stand.
  if (session.sched != nullptr) return true;
  const std::vector<ggml_backend_t> backends(model.selection.backends.begin(),
                                             model.selection.backends.end());
  RunThreads run;
  session.sched = new_session_scheduler(&session, backends, 16384, &run);
  if (session.sched == nullptr) return false;
  session.threads_in_use = run.threads;
  if (!run.automatic) {
    // An explicit request applies to both graph sizes, and compute_step does not replace it with a
    // measured count.
    session.window_threads = session.step_threads = session.n_threads;
    log_printf(TRANSCRIBE_LOG_DEBUG, "whisper run: %d compute threads (as asked)", session.n_threads);
    return true;
  }
  session.window_threads = run.threads;
  // The prompt's graphs until the run's first step has chosen the steps' count.
  session.step_threads = automatic_threads(run.use, GraphSize::step, run.sleeping, run.pool);
  log_printf(
      TRANSCRIBE_LOG_DEBUG,
      "whisper run: %d compute threads for the encoder, at most %d for decoding steps (automatic: %d of "
      "%d cores idle, threads %s between steps)",
      session.window_threads, run.threads, idle_cores(run.use), run.use.cpus,
      run.sleeping ? "sleep" : "spin briefly");
  return true;
}

namespace {

void use_threads(WhisperSession& session, int32_t n) {
  // Nothing to do without a scheduler, for a count below one, or when the scheduler already runs
  // with n threads.
  if (session.sched == nullptr || n < 1 || n == session.threads_in_use) return;
  // Records the count sched_set_n_threads reports, which the next call compares with its own n.
  session.threads_in_use = sched_set_n_threads(session.sched, n);
}

}  // namespace

void use_compute_threads(WhisperSession& session, GraphSize size) {
  use_threads(session, size == GraphSize::window ? session.window_threads : session.step_threads);
}

// The step graph must already be allocated on the session's scheduler with its inputs set.
// compute_us covers the computation alone, not the thread change, and is filled in on failure too.
ggml_status compute_step(WhisperSession& session, ggml_cgraph* step, int64_t& compute_us) {
  use_threads(session, run_threads_for(session, GraphSize::step, step));
  const int64_t start = ggml_time_us();
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, step);
  compute_us = ggml_time_us() - start;
  // A failed step returns before step_computed, so its time does not enter the thread
  // measurements.
  if (status != GGML_STATUS_SUCCESS) return status;
  step_computed(session, step, compute_us);
  const RunThreads& run = session.run_threads;
  // Once measuring is over, the chosen count also becomes the one use_compute_threads gives to
  // graphs other than window-sized ones.
  if (run.automatic && !run.probe.measuring()) session.step_threads = run.step;
  return status;
}

// An explicit flash setting decides first. Otherwise the query weight of the first decoder layer
// stands for the whole model: F32 gives an F32 cache, while F16 or quantized weights, or no
// decoder layers, give F16.
int kv_type_for(const WhisperSession& session, const WhisperModel& model) {
  if (session.flash_attn == TRANSCRIBE_FLASH_OFF) return kKvF32;
  if (session.flash_attn == TRANSCRIBE_FLASH_ON) return kKvF16;
  if (!model.weights.dec_layers.empty() && model.weights.dec_layers[0].self_attn.q_w != nullptr &&
      model.weights.dec_layers[0].self_attn.q_w->type == GGML_TYPE_F32)
    return kKvF32;
  return kKvF16;
}

transcribe_status whisper_encode(WhisperSession& session, const WhisperModel& model, const float* mel,
                                 int32_t n_mels, int32_t n_frames, bool dump, int32_t& out_T) {
  int64_t t0 = ggml_time_us();
  // This empties the shared graph context, so a graph built there earlier, such as a step graph,
  // cannot be reused after an encoder pass.
  if (!ensure_compute_ctx(session, 8u * 1024 * 1024)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  WhisperEncoderGraph g =
      build_encoder_graph(session.graph_ctx, model.weights, model.hparams, n_frames, session.enc_use_flash,
                          ggml_backend_is_cpu(model.selection.primary));
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int32_t d = static_cast<int32_t>(g.output->ne[0]);
  const int32_t T = static_cast<int32_t>(g.output->ne[1]);
  // Windows of the same shape write into the same tensor; only a change of d or T pays for a new
  // buffer.
  if (session.enc_out.tensor == nullptr || session.enc_out.d != d || session.enc_out.T != T) {
    if (!enc_out_init(session.enc_out, model.selection.primary, d, T)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: enc_out_init failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // The graph's own output lies in scheduler memory that the next graph may overwrite. The copy
  // keeps the result, and it must join the graph before allocation to be computed with it.
  ggml_build_forward_expand(g.graph, ggml_cpy(session.graph_ctx, g.output, session.enc_out.tensor));
  // Marked before allocation, because that is when the scheduler decides which intermediate
  // results may share memory.
  if (dump) {
    for (ggml_tensor* tap : {g.mel, g.conv1_out, g.conv2_out, g.pos_emb, g.embed_out, g.output})
      debug_keep_tensor(tap);
    for (ggml_tensor* tap : g.blocks) debug_keep_tensor(tap);
  }
  int64_t t1 = ggml_time_us();
  session.perf.enc_build.add(t1 - t0);

  if (!ensure_scheduler(session, model)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_sched_reset(session.sched);
  if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The input has no memory until the graph is allocated. `mel` must hold n_mels * n_frames
  // floats: 80 by 3000 is 240000 floats, or 960000 bytes.
  ggml_backend_tensor_set(g.mel, mel, 0, static_cast<size_t>(n_mels) * n_frames * sizeof(float));
  t0 = ggml_time_us();
  session.perf.enc_alloc.add(t0 - t1);

  // An earlier decoding step may have left the scheduler on the step count.
  use_compute_threads(session, GraphSize::window);
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: encoder graph compute failed (%d)",
               static_cast<int>(status));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  t1 = ggml_time_us();
  session.perf.enc_compute.add(t1 - t0);

  if (dump && debug_dump_enabled()) {
    dump_tensor("enc.mel.in", g.mel, "encoder.mel");
    dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
    dump_block_outputs("enc", "encoder", g.blocks);
    dump_tensor("enc.final", g.output, "encoder.final");
  }
  // Both lengths change only after a successful pass; on failure out_T keeps the caller's value.
  out_T = T;
  session.last_T = T;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
