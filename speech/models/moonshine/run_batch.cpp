// Transcribing several utterances: one by one on CPU-class backends, otherwise a serial
// encoder pass and one lock-step greedy decode of all utterances through the core driver.
#include <algorithm>
#include <cmath>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/rotary_family.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/session_graph.h"
#include "speech/models/moonshine/run_support.h"

namespace transcribe::moonshine {
namespace {

transcribe_status out_of_memory(const char* what) {
  return log_out_of_memory("moonshine run_batch: ", what);
}

}  // namespace

transcribe_status run_batch(transcribe_session* base, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  const auto* model = runnable_model<MoonshineModel>(base, &moonshine_arch_ops);
  if (model == nullptr || samples == nullptr || n_samples == nullptr || n < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineSession&>(*base);
  // A single utterance gains nothing from a batched graph, so it also goes through run, which uses
  // a one-row cache.
  if (takes_per_token_path(*model) || n == 1)
    return run_each_utterance_clean_failures(&s, run, samples, n_samples, n, params);

  const MoonshineHParams& hp = model->hparams;
  const int32_t D = hp.dec_d_model;
  const int32_t S = hp.max_position_embeddings;
  debug_dump_init();
  std::vector<EncoderPass> passes(static_cast<size_t>(n));
  std::vector<uint8_t> encoded(static_cast<size_t>(n), 0);
  int64_t encode_total = 0;
  int32_t T_max = 0;
  // A null, empty or failing utterance does not stop the batch: its `encoded` flag stays 0 and its
  // row is carried along so that indices still match the caller's. T_max collects the longest
  // encoder output, which sets the common frame count of all rows.
  for (int32_t i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    EncoderPass& pass = passes[static_cast<size_t>(i)];
    if (encode_utterance(s, *model, samples[i], n_samples[i], false, pass) != TRANSCRIBE_OK) continue;
    encode_total += pass.compute_us;
    encoded[static_cast<size_t>(i)] = 1;
    T_max = std::max(T_max, pass.T_enc);
  }
  // With no usable frames there is nothing to decode, but the caller still gets one record per
  // utterance, and the call itself reports OK.
  if (T_max < 1) {
    for (int32_t i = 0; i < n; ++i)
      utterance_results_push_back(&s, status_record(TRANSCRIBE_ERR_INVALID_ARGUMENT));
    return TRANSCRIBE_OK;
  }
  const int32_t n_kv = step_window(S);

  // Reuse needs the same row count, frame count and window, because all three shape the cache
  // tensors. The counters and the cross flag are reset along with the contents, so nothing from
  // the previous batch counts as filled.
  if (s.kv.buffer != nullptr && s.kv.n_batch == n && s.kv.T_enc == T_max && s.kv.n_ctx == n_kv) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_filled = 0;
    s.kv.cross_ready = false;
  } else {
    rotary_encdec::kv_free(s.kv);
    if (!rotary_encdec::kv_init_batched(s.kv, model->selection.primary, n_kv, T_max, D, hp.dec_n_layers, n,
                                        s.flash_attn == TRANSCRIBE_FLASH_ON ? 1 : 0, kFamily))
      return out_of_memory("batched KV cache allocation failed");
  }

  const int64_t t1 = ggml_time_us();
  if (!reset_compute_ctx(s, kCrossBatchedContextBytes))
    return out_of_memory("compute context allocation failed (cross_kv)");
  const MoonshineCrossKvGraph cross =
      build_cross_kv_graph_batched(s.graph_ctx, model->weights, hp, s.kv, T_max, n);
  // The scheduler has to exist before allocate_graph uses it, and the same one is later handed to
  // the decode driver.
  if (cross.graph == nullptr || !ensure_scheduler(s, model->selection, kLargeGraphSchedulerNodes))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, cross.graph)) return out_of_memory("cross_kv graph allocation failed");
  // Shorter utterances fill the front of their row and the rest stays zero. Row i begins at i *
  // T_max * D: with T_max=10 and D=288, row 2 begins at element 5760. Rows that failed to encode
  // remain all zero.
  std::vector<float> frames(static_cast<size_t>(D) * T_max * n, 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    if (!encoded[static_cast<size_t>(i)]) continue;
    const auto& f = passes[static_cast<size_t>(i)].frames;
    std::copy(f.begin(), f.end(), frames.begin() + static_cast<ptrdiff_t>(i) * T_max * D);
  }
  ggml_backend_tensor_set(cross.input, frames.data(), 0, frames.size() * sizeof(float));
  if (!compute(s, cross.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.cross_ready = true;

  // Every row sees its own frames; a row that failed to encode sees one frame, so that no
  // row of the attention is empty.
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T_max) * n, ggml_fp32_to_fp16(-INFINITY));
  // With T_max=5, an utterance of three frames gets [0, 0, 0, -inf, -inf], which hides its zero
  // padding from the decoder.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t open =
        encoded[static_cast<size_t>(i)] ? std::min(T_max, passes[static_cast<size_t>(i)].T_enc) : 1;
    for (int32_t t = 0; t < open; ++t)
      cross_mask[static_cast<size_t>(i) * T_max + t] = ggml_fp32_to_fp16(0.0f);
  }

  // Called by the decode driver with the window it wants. Each call discards the previous step
  // graph and builds a new one over the same cache, then points `io` at the new tensors. It
  // captures locals by reference, so it must not be used after run_batch returns.
  const StepBuilder builder = [&](int window, EncDecStepIO& io) {
    if (!reset_compute_ctx(s, kBatchedStepContextBytes)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run_batch: compute context allocation failed (step)%s",
                 kOutOfMemory);
      return false;
    }
    const MoonshineBatchedStepGraph g =
        build_step_graph_batched(s.graph_ctx, model->weights, hp, s.kv, window, T_max, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    if (!allocate_graph(s, g.graph)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run_batch: step graph allocation failed%s", kOutOfMemory);
      return false;
    }
    // Uploaded once per built graph rather than per step, since the cross mask does not depend on
    // the position. A rebuilt graph has fresh tensors and needs it again.
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io.tokens = g.token_ids;
    io.positions = g.pos_ids;
    io.positions64 = g.kv_idx;
    io.kv_mask = g.self_mask;
    io.next_tokens = g.argmax;
    io.graph = g.graph;
    return true;
  };
  const int32_t prompt = hp.decoder_start_token_id;
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
  std::vector<uint8_t> truncated;
  use_run_threads(s, GraphSize::window, nullptr);
  // The prompt is the start token alone, shared by all rows. The `encoded` flags tell the driver
  // which rows hold real utterances.
  const transcribe_status st =
      encdec_greedy_decode_batched(&s, s.sched, builder, &prompt, 1, n_kv, S, n_kv, hp.eos_token_id, n,
                                   encoded.data(), tokens, nullptr, &truncated);
  if (st != TRANSCRIBE_OK) return st;

  int n_truncated = 0;
  for (int32_t i = 0; i < n; ++i)
    n_truncated += truncated.size() > static_cast<size_t>(i) && truncated[static_cast<size_t>(i)];
  // Truncation does not change the status returned here, unlike in run: it is reported through the
  // session flag, the warning and the flag in each utterance's own result.
  if (n_truncated > 0) {
    s.truncated = true;
    warn_batch_truncated(n_truncated, n, S);
  }
  const int64_t decode_us = ggml_time_us() - t1;
  // Batch time is split evenly over the encoded utterances: 90 ms of encoding for three of them is
  // reported as 30 ms each. Failed rows are not counted, and the lower bound of 1 keeps the
  // divisor from being zero.
  const int64_t c = std::max<int64_t>(1, std::count(encoded.begin(), encoded.end(), 1));
  // Records are appended in input order, one per utterance including the failed ones, so the
  // caller can match them by index.
  for (int32_t i = 0; i < n; ++i) {
    if (!encoded[static_cast<size_t>(i)]) {
      utterance_results_push_back(&s, status_record(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    utterance_results_push_back(
        &s, batch_utterance_result(model->tokenizer, tokens[static_cast<size_t>(i)],
                                   !truncated[static_cast<size_t>(i)], encode_total / c, decode_us / c));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms "
               "(batched)",
               n, T_max, n_kv, static_cast<double>(encode_total) / 1000.0, n,
               static_cast<double>(decode_us) / 1000.0);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
