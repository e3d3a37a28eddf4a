/*
 * Decodes a batch greedily by computing one step graph per position: inputs are uploaded, the
 * graph runs, and the predicted tokens are read back and sorted into per-row outputs. The
 * encoder-decoder loop feeds one shared prompt to all rows in lockstep and can enlarge its cache
 * through the step builder, while the causal loop continues from an earlier prefill with a
 * position per sequence and a fixed cache size. Finished rows still feed the graph, whose batch
 * size is fixed, and their predictions are dropped. The packing code joins two projection matrices
 * into one tensor for the decoder blocks.
 */
#include "speech/core/batched_decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ggml-alloc.h"

namespace transcribe {
namespace {

// A null tensor is an input the graph does not have and is skipped. The byte count is cut to the
// tensor's size, so a longer host array cannot write past its end.
void upload(ggml_tensor* t, const void* data, size_t bytes) {
  if (t != nullptr) ggml_backend_tensor_set(t, data, 0, std::min(bytes, ggml_nbytes(t)));
}

// The steady clock never runs backwards, so the difference of two readings stays a valid duration
// when the wall clock is changed.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Feeds the prompt position by position, takes the first prediction after its last token, then
// feeds predictions back. `outputs` must already hold at least `batch` vectors; tokens are
// appended to them, without eos_id. An error or abort leaves the tokens collected so far in place
// but does not write steps_out or unfinished.
transcribe_status encdec_greedy_decode_loop(const AbortCheck& should_abort, ggml_backend_sched_t sched,
                                            const StepBuilder& step_builder, const int32_t* prompt,
                                            int prompt_len, int initial_capacity, int max_new_tokens,
                                            int kv_limit, int32_t eos_id, int batch, const uint8_t* active,
                                            std::vector<std::vector<int32_t>>& outputs, int* steps_out,
                                            std::vector<uint8_t>* unfinished) {
  // Without a prompt there is no first prediction to collect.
  if (prompt == nullptr || prompt_len < 1 || initial_capacity < 1 || batch < 1 || active == nullptr ||
      static_cast<int>(outputs.size()) < batch) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  EncDecStepIO io{};
  if (!step_builder(initial_capacity, io)) return TRANSCRIBE_ERR_GGUF_LOAD;

  // The mask is added to the attention scores: 0 leaves a slot visible, and minus infinity gives
  // it zero weight after the softmax.
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  int capacity = initial_capacity;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(batch) * capacity, closed);
  std::vector<int32_t> tokens(batch), positions(batch), next(batch), last(batch);
  std::vector<int64_t> positions64(batch);
  std::vector<uint8_t> done(batch), ended(batch, 0);
  // Inactive rows count as done from the start: nothing is appended for them, and after the prompt
  // they are fed eos_id.
  for (int row = 0; row < batch; ++row) done[row] = active[row] == 0;
  int steps = 0;

  // Makes room for slot p by doubling up to kv_limit. With capacity 64 and limit 200, p = 64 gives
  // 128 and p = 128 gives 200 (256 cut to the limit). At the limit it returns OK unchanged and
  // leaves it to step to refuse a position that does not fit.
  auto grow = [&](int p) -> transcribe_status {
    if (p < capacity) return TRANSCRIBE_OK;
    int c = capacity;
    while (c < kv_limit && c <= p) c *= 2;
    const int grown = std::min(c, kv_limit);
    if (grown == capacity) return TRANSCRIBE_OK;
    // A mask row is `capacity` entries long, so a new capacity moves every offset. The slots
    // before p are opened again at their new places, which relies on the builder keeping their
    // cached contents; step opens slot p itself.
    mask.assign(static_cast<size_t>(batch) * grown, closed);
    for (int row = 0; row < batch; ++row)
      for (int j = 0; j < p && j < grown; ++j) mask[static_cast<size_t>(row) * grown + j] = open;
    capacity = grown;
    if (!step_builder(grown, io)) {
      log_printf(LOG_ERROR,
                 "batched decode: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                 "transcribe_session_params.n_ctx or the batch size.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
  };

  auto step = [&](int p) -> transcribe_status {
    // A position the capacity cannot hold would write outside the mask and the cache.
    if (p >= capacity) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (should_abort && should_abort()) return TRANSCRIBE_ERR_ABORTED;
    // The rows share position p because they started from the same prompt. Slot p is opened before
    // the compute, since the token being fed also attends to itself.
    for (int row = 0; row < batch; ++row) {
      positions[row] = p;
      positions64[row] = p;
      mask[static_cast<size_t>(row) * capacity + p] = open;
    }
    upload(io.tokens, tokens.data(), tokens.size() * sizeof(int32_t));
    upload(io.positions, positions.data(), positions.size() * sizeof(int32_t));
    upload(io.positions64, positions64.data(), positions64.size() * sizeof(int64_t));
    upload(io.kv_mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_get(io.next_tokens, next.data(), 0, next.size() * sizeof(int32_t));
    ++steps;
    return TRANSCRIBE_OK;
  };

  auto collect = [&] {
    for (int row = 0; row < batch; ++row) {
      if (done[row]) continue;
      const int32_t t = next[row];
      last[row] = t;
      if (t == eos_id) {
        done[row] = 1;
        ended[row] = 1;
      } else {
        outputs[row].push_back(t);
      }
    }
  };

  auto finish = [&](transcribe_status status) {
    if (steps_out != nullptr) *steps_out = steps;
    if (unfinished != nullptr) {
      unfinished->assign(batch, 0);
      for (int row = 0; row < batch; ++row) (*unfinished)[row] = active[row] != 0 && ended[row] == 0;
    }
    return status;
  };

  for (int p = 0; p < prompt_len; ++p) {
    if (transcribe_status s = grow(p); s != TRANSCRIBE_OK) return s;
    std::fill(tokens.begin(), tokens.end(), prompt[p]);
    if (transcribe_status s = step(p); s != TRANSCRIBE_OK) return s;
  }
  collect();
  if (max_new_tokens >= 2) {
    // The prompt's last step already gave one token, hence the minus 2: a prompt of 4 with
    // max_new_tokens 3 runs p = 4 and p = 5, for three tokens in total.
    for (int p = prompt_len; p <= prompt_len + max_new_tokens - 2; ++p) {
      if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) break;
      if (p >= kv_limit) break;
      if (transcribe_status s = grow(p); s != TRANSCRIBE_OK) return s;
      for (int row = 0; row < batch; ++row) tokens[row] = done[row] ? eos_id : last[row];
      if (transcribe_status s = step(p); s != TRANSCRIBE_OK) return s;
      collect();
    }
  }
  return finish(TRANSCRIBE_OK);
}

namespace causal_lm {

void packed_free(PackedGateUp& packed) {
  packed.release();
}

// Continues after a prefill: last_token holds each sequence's newest token, not yet in the cache,
// and n_past the slot it will take. Unlike the encoder-decoder loop, it appends end_token to the
// output too. Tokens already in out_tokens count towards max_tokens, and because that limit is
// tested after the append, a running sequence gains at least one token.
transcribe_status greedy_decode_batched_loop(const AbortCheck& should_abort, ggml_backend_sched_t sched,
                                             const BatchedStepIO& io, int n_seq, int n_kv, int32_t end_token,
                                             int max_tokens, const BatchedDecodeState& state,
                                             std::vector<std::vector<int32_t>>& out_tokens,
                                             DecodeStats* stats, std::vector<uint8_t>* truncated) {
  if (n_seq < 1 || n_kv < 1 || static_cast<int>(state.active.size()) < n_seq ||
      static_cast<int>(state.last_token.size()) < n_seq || static_cast<int>(state.n_past.size()) < n_seq ||
      static_cast<int>(out_tokens.size()) < n_seq) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<int32_t> current(state.last_token.begin(), state.last_token.begin() + n_seq);
  std::vector<int32_t> position(state.n_past.begin(), state.n_past.begin() + n_seq);
  std::vector<uint8_t> done(n_seq);
  // A sequence whose prefill already predicted end_token starts finished and gets no further
  // output.
  for (int i = 0; i < n_seq; ++i) done[i] = state.active[i] == 0 || current[i] == end_token;

  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  std::vector<int32_t> tokens(n_seq), positions(n_seq), next(n_seq);
  std::vector<int64_t> rows(n_seq);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_seq) * n_kv, closed);
  // Opens the slots up to and including the one the first step writes: position 3 opens slots 0 to
  // 3.
  for (int i = 0; i < n_seq; ++i) {
    if (state.active[i] == 0 || position[i] < 0) continue;
    for (int j = 0; j <= std::min(position[i], n_kv - 1); ++j) mask[static_cast<size_t>(i) * n_kv + j] = open;
  }

  const int64_t start = now_us();
  int32_t steps = 0;
  bool going = std::any_of(done.begin(), done.end(), [](uint8_t d) { return d == 0; });
  while (going) {
    if (should_abort && should_abort()) return TRANSCRIBE_ERR_ABORTED;
    for (int i = 0; i < n_seq; ++i) {
      tokens[i] = current[i];
      positions[i] = position[i];
      // Rows of sequences that are not decoded still feed the graph; keep them inside the cache.
      rows[i] = std::clamp<int64_t>(position[i], 0, n_kv - 1);
    }
    upload(io.tokens, tokens.data(), tokens.size() * sizeof(int32_t));
    upload(io.positions, positions.data(), positions.size() * sizeof(int32_t));
    upload(io.rows, rows.data(), rows.size() * sizeof(int64_t));
    upload(io.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_get(io.next_tokens, next.data(), 0, next.size() * sizeof(int32_t));
    ++steps;
    going = false;
    for (int i = 0; i < n_seq; ++i) {
      if (state.active[i] == 0 || done[i]) continue;
      const int32_t t = next[i];
      current[i] = t;
      out_tokens[i].push_back(t);
      const int32_t p = position[i];
      if (p + 1 < n_kv) mask[static_cast<size_t>(i) * n_kv + p + 1] = open;
      // Going on needs a free slot for the new token. With n_kv 8, the step at position 7 fills
      // the last slot, so its prediction is kept but not fed back.
      if (t != end_token && p + 1 < n_kv && static_cast<int>(out_tokens[i].size()) < max_tokens) {
        position[i] = p + 1;
        going = true;
      } else {
        // A finished sequence keeps its last position so its row stays inside the cache.
        done[i] = 1;
      }
    }
  }

  if (stats != nullptr) {
    stats->steps = steps;
    stats->elapsed_us = now_us() - start;
  }
  if (truncated != nullptr) {
    truncated->assign(n_seq, 0);
    // An active sequence whose newest token is not end_token was stopped by max_tokens or by the
    // end of the cache.
    for (int i = 0; i < n_seq; ++i) (*truncated)[i] = state.active[i] != 0 && current[i] != end_token;
  }
  return TRANSCRIBE_OK;
}

}  // namespace causal_lm

// Places the n_ff gate rows before the n_ff up rows in one tensor, the order in which the block's
// swiglu splits its input. With n_embd 4 and n_ff 8 the result is 4 by 16: rows 0 to 7 gate, 8 to
// 15 up. The fused_out pointers are set before the data is copied, so use them only after a true
// result and while `packed` lives.
bool pack_gate_up(ggml_backend_t backend, int n_embd, int n_ff,
                  const std::vector<causal_lm::GateUpEntry>& entries, PackedGateUp& packed,
                  const char* name) {
  if (backend == nullptr || n_embd < 1 || n_ff < 1 || entries.empty()) {
    log_printf(LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, n_embd,
               n_ff, entries.size());
    return false;
  }
  // The context holds tensor descriptions only; their data goes into the backend buffer allocated
  // below.
  ggml_init_params params{1024 + ggml_tensor_overhead() * entries.size(), nullptr, true};
  packed.ctx.reset(ggml_init(params));
  if (packed.ctx == nullptr) {
    log_printf(LOG_ERROR, "%s: pack_gate_up ggml_init failed", name);
    return false;
  }
  std::vector<ggml_tensor*> fused(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const causal_lm::GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.fused_out == nullptr) {
      log_printf(LOG_ERROR, "%s: pack_gate_up entry %zu has null member", name, i);
      return false;
    }
    if (e.gate->type != e.up->type) {
      log_printf(LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                 static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
      return false;
    }
    fused[i] = ggml_new_tensor_2d(packed.ctx.get(), e.gate->type, n_embd, 2 * static_cast<int64_t>(n_ff));
    if (fused[i] == nullptr) {
      log_printf(LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
      return false;
    }
    *e.fused_out = fused[i];
  }
  packed.buffer.reset(ggml_backend_alloc_ctx_tensors(packed.ctx.get(), backend));
  if (packed.buffer == nullptr) {
    log_printf(LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", name);
    return false;
  }
  // Marking the buffer as weights lets the scheduler prefer this backend for the operations that
  // read it.
  ggml_backend_buffer_set_usage(packed.buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<uint8_t> staging;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t gate_bytes = ggml_nbytes(entries[i].gate);
    const size_t up_bytes = ggml_nbytes(entries[i].up);
    const size_t fused_bytes = ggml_nbytes(fused[i]);
    // The fused size comes from n_embd and n_ff, the other two from the source tensors, so a shape
    // that disagrees with the arguments is caught before any of this entry's bytes are copied.
    if (fused_bytes != gate_bytes + up_bytes) {
      log_printf(LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", name, fused_bytes,
                 gate_bytes, up_bytes);
      return false;
    }
    // The copy goes through host memory, so the sources may be on another backend than the fused
    // tensor.
    staging.resize(std::max({staging.size(), gate_bytes, up_bytes}));
    ggml_backend_tensor_get(entries[i].gate, staging.data(), 0, gate_bytes);
    ggml_backend_tensor_set(fused[i], staging.data(), 0, gate_bytes);
    ggml_backend_tensor_get(entries[i].up, staging.data(), 0, up_bytes);
    ggml_backend_tensor_set(fused[i], staging.data(), gate_bytes, up_bytes);
  }
  return true;
}

}  // namespace transcribe
