// Transcribing several complete utterances: one by one through run on CPU-class backends;
// otherwise encoded and adapted one after another, then decoded in lock step by one batched
// step graph per position whose self window doubles on demand.
#include <algorithm>
#include <cmath>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/rotary_family.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/session_graph.h"
#include "speech/models/moonshine_streaming/runners.h"

namespace transcribe::moonshine_streaming {
namespace {

// Upper limit on the positions in the batched self-attention cache, which is allocated for B rows
// at once. The smaller of this and the model's position table also bounds the number of decode
// steps.
constexpr int32_t kMaxBatchPositions = 2048;

// State of one batch row. ok stays false when the input is unusable or fails to encode or adapt,
// yet the row keeps its place so that row i is always input i. token is the last pick, fed back at
// the next step.
struct Utterance {
  bool ok = false;
  int32_t T_enc = 0;
  std::vector<float> adapted;
  bool done = false;
  int32_t token = 0;
  std::vector<int32_t> tokens;
};

// Rounds down to a power of two: 64 stays 64, 50 gives 32, and anything below 2 gives 1.
int32_t largest_power_of_two_at_most(int32_t n) {
  int32_t p = 1;
  while (p * 2 <= n) p *= 2;
  return p;
}

}  // namespace

transcribe_status run_batch(transcribe_session* base, const float* const* samples, const int32_t* n_samples,
                            int32_t B, const transcribe_run_params* params) {
  if (base == nullptr || samples == nullptr || n_samples == nullptr || B < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineStreamingModel* model = usable_model(base);
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*base);
  // run passes dump = true to its steps and this path passes false, so dumping needs the
  // one-by-one route, as does a batch of one, which has nothing to share.
  if (cpu_class_kind(model->selection.primary_kind) || B == 1 || debug_dump_enabled())
    return run_each_utterance_clean_failures(&s, run, samples, n_samples, B, params);

  const MoonshineStreamingHParams& hp = model->hparams;
  const int32_t D = hp.dec_d_model;
  debug_dump_init();
  const int64_t t_start = ggml_time_us();
  std::vector<Utterance> u(static_cast<size_t>(B));
  int32_t T_max = 0;
  for (int32_t i = 0; i < B; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // Skipping leaves ok false: this input gets an error record at the end and the others carry
    // on.
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    const std::vector<float> padded = pad_to_frames(samples[i], n_samples[i], hp.frame_len);
    if (padded.size() > static_cast<size_t>(INT32_MAX)) continue;
    std::vector<float> frames;
    int32_t T_enc = 0;
    Utterance& one = u[static_cast<size_t>(i)];
    if (encode_window(s, *model, padded.data(), static_cast<int32_t>(padded.size()), false, frames, T_enc) !=
            TRANSCRIBE_OK ||
        T_enc < 1)
      continue;
    const transcribe_status adapted = run_adapter(s, *model, frames, T_enc, 0, false, one.adapted);
    // An abort ends the whole batch, whereas other adapter failures drop only this utterance.
    if (adapted == TRANSCRIBE_ERR_ABORTED) return adapted;
    if (adapted != TRANSCRIBE_OK) continue;
    one.ok = true;
    one.T_enc = T_enc;
    // The longest usable utterance sets the frame count of the shared cache; shorter ones are
    // padded to it and masked.
    T_max = std::max(T_max, T_enc);
  }
  const int64_t encode_us = ggml_time_us() - t_start;
  // Nothing can be decoded, but the caller still gets one record per input, and the call itself
  // succeeds.
  if (T_max < 1) {
    for (int32_t i = 0; i < B; ++i)
      utterance_results_push_back(&s, status_record(TRANSCRIBE_ERR_INVALID_ARGUMENT));
    return TRANSCRIBE_OK;
  }

  const int32_t n_ctx = std::min(hp.max_position_embeddings, kMaxBatchPositions);
  // The cache is kept only if batch size, frame count and position count all match, since they fix
  // its layout. Its contents are zeroed and its counters reset, so nothing carries over from the
  // previous batch.
  if (s.kv.buffer != nullptr && s.kv.n_batch == B && s.kv.T_enc == T_max && s.kv.n_ctx == n_ctx) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_filled = 0;
    s.kv.cross_ready = false;
  } else {
    rotary_encdec::kv_free(s.kv);
    if (!rotary_encdec::kv_init_batched(s.kv, model->selection.primary, n_ctx, T_max, D, hp.dec_n_layers, B,
                                        s.flash_attn == TRANSCRIBE_FLASH_ON ? 1 : 0, kFamily)) {
      return log_out_of_memory("moonshine_streaming run_batch: ", "batched KV cache allocation failed");
    }
  }

  const int64_t t_decode = ggml_time_us();
  if (!reset_compute_ctx(s, kBatchCrossContextBytes))
    return log_out_of_memory("moonshine_streaming run_batch: ",
                             "compute context allocation failed (cross_kv)");
  const MoonshineStreamingCrossKvGraph cross =
      build_cross_kv_batched_graph(s.graph_ctx, model->weights, hp, s.kv, T_max, B);
  if (cross.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (const transcribe_status st = ensure_scheduler(s, *model); st != TRANSCRIBE_OK) return st;
  if (!allocate_graph(s, cross.graph))
    return log_out_of_memory("moonshine_streaming run_batch: ", "cross_kv graph allocation failed");
  // Row i starts at i * D * T_max: with D = 320 and T_max = 10, row 2 starts at float 6400. Frames
  // past an utterance's own length stay zero and are hidden later by cross_mask.
  std::vector<float> input(static_cast<size_t>(D) * T_max * B, 0.0f);
  for (int32_t i = 0; i < B; ++i) {
    const Utterance& one = u[static_cast<size_t>(i)];
    if (one.ok)
      std::copy(one.adapted.begin(), one.adapted.end(),
                input.begin() + static_cast<ptrdiff_t>(i) * D * T_max);
  }
  ggml_backend_tensor_set(cross.input, input.data(), 0, input.size() * sizeof(float));
  if (!compute(s, cross.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.cross_ready = true;

  // The masks are added to attention scores before the softmax, so 0 leaves a position visible and
  // minus infinity removes it.
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  // A row that failed to encode sees one frame, so that no row of the attention is empty.
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T_max) * B, closed);
  for (int32_t i = 0; i < B; ++i) {
    const Utterance& one = u[static_cast<size_t>(i)];
    const int32_t visible = one.ok ? std::min(T_max, one.T_enc) : 1;
    for (int32_t t = 0; t < visible; ++t) cross_mask[static_cast<size_t>(i) * T_max + t] = open;
  }

  // Early steps attend to at most 64 cached positions instead of the full n_ctx. With n_ctx = 200
  // the window goes 64, 128, then 200, the last doubling being clamped.
  int32_t window = largest_power_of_two_at_most(std::min(64, n_ctx));
  MoonshineStreamingStepBatchedGraph step;
  // Builds the step graph for the current window. Resetting the compute context discards the
  // previous graph and its tensors, so step is replaced as a whole; the cached keys and values
  // live in s.kv and survive the rebuild.
  auto build_step = [&]() -> bool {
    if (!reset_compute_ctx(s, kBatchStepContextBytes)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "moonshine_streaming run_batch: compute context allocation failed (step)%s", kOutOfMemory);
      return false;
    }
    step = build_step_batched_graph(s.graph_ctx, model->weights, hp, s.kv, window, T_max, B, true);
    if (step.graph == nullptr) return false;
    if (!allocate_graph(s, step.graph)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming run_batch: step graph allocation failed%s",
                 kOutOfMemory);
      return false;
    }
    // The mask tensor belongs to the new graph, so its contents must be uploaded again after each
    // rebuild.
    ggml_backend_tensor_set(step.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    return true;
  };
  if (!build_step()) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<ggml_fp16_t> self_mask(static_cast<size_t>(window) * B, closed);
  for (auto& one : u) {
    // Failed rows start out done, so they collect no tokens and don't keep the loop alive.
    one.done = !one.ok;
    one.token = hp.decoder_start_token_id;
  }
  std::vector<int32_t> tokens(static_cast<size_t>(B));
  std::vector<int32_t> positions(static_cast<size_t>(B));
  std::vector<int64_t> rows(static_cast<size_t>(B));
  std::vector<int32_t> next(static_cast<size_t>(B));
  // Feeds one token per row at the same position and records each row's pick. position must be
  // below window, and earlier positions must already be open in self_mask; calling it with
  // consecutive positions keeps them so.
  auto run_step = [&](int32_t position) -> bool {
    for (int32_t i = 0; i < B; ++i) {
      const Utterance& one = u[static_cast<size_t>(i)];
      // The graph has a fixed B rows, so finished rows must be fed something: the end token, with
      // their output ignored. At position 0 even failed rows take the start token.
      tokens[static_cast<size_t>(i)] = one.done && position > 0 ? hp.eos_token_id : one.token;
      positions[static_cast<size_t>(i)] = position;
      rows[static_cast<size_t>(i)] = position;
      self_mask[static_cast<size_t>(i) * window + position] = open;
    }
    ggml_backend_tensor_set(step.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(step.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(step.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(step.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, step.graph)) return false;
    ggml_backend_tensor_get(step.argmax, next.data(), 0, next.size() * sizeof(int32_t));
    for (int32_t i = 0; i < B; ++i) {
      Utterance& one = u[static_cast<size_t>(i)];
      if (one.done) continue;
      const int32_t t = next[static_cast<size_t>(i)];
      // The end token marks the row done but is not stored, so tokens holds transcript ids alone.
      if (t == hp.eos_token_id) {
        one.done = true;
      } else {
        one.tokens.push_back(t);
        one.token = t;
      }
    }
    return true;
  };
  if (!run_step(0)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Position 0 has already run, so the loop starts at 1 and no row gets more than n_ctx picks. It
  // ends early once all rows are done.
  for (int32_t i = 1; i < n_ctx; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (std::all_of(u.begin(), u.end(), [](const Utterance& one) { return one.done; })) break;
    // The window grows just before the first position that doesn't fit. At i = 64 with window 64
    // it becomes 128, n_ctx permitting.
    if (i >= window) {
      while (window <= i && window < n_ctx) window *= 2;
      window = std::min(window, n_ctx);
      // The window is also the row stride of the mask, so the old mask can't be extended in place.
      // It is rebuilt with positions 0 to i - 1 open, and run_step then opens i itself.
      self_mask.assign(static_cast<size_t>(window) * B, closed);
      for (int32_t r = 0; r < B; ++r)
        for (int32_t j = 0; j < i; ++j) self_mask[static_cast<size_t>(r) * window + j] = open;
      if (!build_step()) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!run_step(i)) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t decode_us = ggml_time_us() - t_decode;

  int truncated = 0;
  int ok_count = 0;
  for (const Utterance& one : u) {
    ok_count += one.ok ? 1 : 0;
    // A usable row that never picked the end token ran out of positions, so its text is
    // incomplete.
    truncated += one.ok && !one.done ? 1 : 0;
  }
  if (truncated > 0) {
    s.truncated = true;
    warn_batch_truncated(truncated, B, n_ctx);
  }
  // Batch times are split evenly over the usable utterances: 900 us over 3 rows reports 300 us
  // each, whatever their lengths.
  const int64_t share = std::max(1, ok_count);
  for (const Utterance& one : u) {
    if (!one.ok) {
      utterance_results_push_back(&s, status_record(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    utterance_results_push_back(&s, batch_utterance_result(model->tokenizer, one.tokens, one.done,
                                                           encode_us / share, decode_us / share));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
               "(serial x%d)  decode=%.1fms (batched)",
               B, T_max, window, n_ctx, static_cast<double>(encode_us) / 1000.0, B,
               static_cast<double>(decode_us) / 1000.0);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
