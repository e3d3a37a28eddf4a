/*
 * Runs the decoder side of one utterance on the host's schedule. start_greedy fills the cross keys
 * and values, runs the prompt and picks the first token; greedy_decode then feeds each pick back
 * through one of two loops until a stop condition. The stages share the session's cache, compute
 * context and scheduler, while GreedyDecode carries the last pick and the ids between them. A loop
 * must therefore follow a successful start on the same session and cache.
 */
#include "speech/core/encdec_greedy.h"

#include <algorithm>
#include <limits>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/log.h"
#include "speech/core/session_graph.h"

namespace transcribe::encdec {
namespace {

constexpr size_t kMiB = 1024 * 1024;

}  // namespace

// Copies four bytes out of backend memory, so the tensor must be an I32 whose graph has already
// been computed.
int32_t read_i32(const ggml_tensor* t) {
  int32_t v = -1;
  ggml_backend_tensor_get(t, &v, 0, sizeof v);
  return v;
}

// Copies just the last row, found at byte offset (n - 1) * nb[1], as V packed floats. The strict
// comparison keeps the lowest index on a tie: {1, 3, 3} gives 1.
int32_t host_argmax_last_row(const ggml_tensor* logits) {
  const int64_t V = logits->ne[0];
  std::vector<float> row(static_cast<size_t>(V));
  ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(logits->ne[1] - 1) * logits->nb[1],
                          row.size() * sizeof(float));
  int32_t best = 0;
  for (int64_t i = 1; i < V; ++i)
    if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  return best;
}

// Expects an F32 tensor, since D * T floats are copied, each frame's D values side by side. On a
// degenerate shape `out`, `T_enc` and the session stay untouched. s.enc_out keeps the tensor
// pointer, not a copy, so it is usable only as long as the graph's context.
transcribe_status take_encoder_output(EncDecSession& s, ggml_tensor* output, const char* family, bool single,
                                      std::vector<float>& out, int32_t& T_enc) {
  const int32_t D = static_cast<int32_t>(output->ne[0]);
  const int32_t T = static_cast<int32_t>(output->ne[1]);
  if (D < 1 || T < 1) {
    if (single)
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: encoder output has degenerate shape [%d, %d]",
                      family, D, T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.enc_out = output;
  out.resize(static_cast<size_t>(D) * T);
  ggml_backend_tensor_get(output, out.data(), 0, out.size() * sizeof(float));
  T_enc = T;
  return TRANSCRIBE_OK;
}

// Two graphs run in turn, because the prompt's pass reads the cross keys and values that the first
// one writes. Each gets its own compute context and allocation, and its inputs can be set only
// after that allocation.
transcribe_status start_decoder(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& spec,
                                int32_t T_enc, const std::vector<int32_t>& prompt, bool dumping,
                                const DecoderStartTexts& texts, DecoderGraph& pre) {
  if (!new_compute_ctx(s, 4 * kMiB))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", texts.cross_context_oom);
  DecoderGraph cross = build_cross_kv_graph(s.graph_ctx, w, spec, s.kv_cache, T_enc);
  if (cross.graph == nullptr)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: build_cross_kv_graph failed", spec.family);
  if (!allocate_graph(s, cross.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", texts.cross_graph_oom);
  // The byte count comes from the graph's tensor, not from the vector, so s.enc_host must hold at
  // least the T_enc rows the graph was built for.
  ggml_backend_tensor_set(cross.encoder_out, s.enc_host.data(), 0, ggml_nbytes(cross.encoder_out));
  int status = compute_graph(s, cross.graph);
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: cross_kv compute failed (%d)", spec.family, status);
  // Set only once the compute has succeeded, so a failed pass does not mark the cross rows as
  // usable.
  s.kv_cache.cross_ready = true;

  if (!new_compute_ctx(s, 4 * kMiB))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", texts.prompt_context_oom);
  const int32_t W = static_cast<int32_t>(prompt.size());
  // All W prompt tokens enter at past length 0. While dumping, the argmax is not requested, which
  // leaves the logits for the host to read.
  pre = build_decoder_graph_kv(s.graph_ctx, w, spec, s.kv_cache, W, 0, T_enc, !dumping, s.use_flash_decoder);
  if (pre.graph == nullptr || pre.logits == nullptr)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: build_decoder_graph_kv (prompt) failed", spec.family);
  if (!allocate_graph(s, pre.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", texts.prompt_graph_oom);
  std::vector<int32_t> positions(static_cast<size_t>(W));
  for (int32_t i = 0; i < W; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pre.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pre.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
  // A graph may come without a mask input; the mask is filled only when there is one.
  if (pre.causal_mask != nullptr) {
    std::vector<float> mask;
    fill_causal_mask(mask, 0, W);
    ggml_backend_tensor_set(pre.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  status = compute_graph(s, pre.graph);
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: decoder prompt compute failed (%d)", spec.family,
                    status);
  return TRANSCRIBE_OK;
}

// The order matters: the pick is read while the prompt's graph is still the session's current one.
// If the first pick is `eos`, `d.ids` stays empty and d.last makes either loop stop before its
// first step.
transcribe_status start_greedy(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& spec,
                               int32_t T_enc, const std::vector<int32_t>& prompt, bool dumping,
                               const DecoderStartTexts& texts, int32_t eos, DecoderGraph& pre,
                               GreedyDecode& d) {
  const transcribe_status st = start_decoder(s, w, spec, T_enc, prompt, dumping, texts, pre);
  if (st != TRANSCRIBE_OK) return st;
  s.kv_cache.n_past = static_cast<int32_t>(prompt.size());
  session_clear_results(&s);
  // Without its argmax (while dumping) the prompt's graph kept its logits for the host.
  d.last = pre.argmax == nullptr ? host_argmax_last_row(pre.logits) : read_i32(pre.argmax);
  if (d.last != eos) d.ids.push_back(d.last);
  return TRANSCRIBE_OK;
}

// Rebuilds a one-token graph for each position. It returns no status: a step that cannot be built,
// allocated or computed just ends the loop, and since d.last is then not end-of-stream,
// greedy_decode reports the output as truncated.
void decode_per_token(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& family_spec,
                      const GreedyRoom& room, const GreedyPolicy& policy, GreedyDecode& d) {
  // This path serves CPU-class backends, whose threads may flush subnormals.
  DecoderSpec spec = family_spec;
  spec.flush_subnormals = true;
  const int32_t C = room.n_ctx;
  // Reserves the scheduler's buffers for the longest past, one token at position C - 1, so that
  // later, smaller steps should fit without growing them. A failure here is not fatal, as each
  // step allocates its own graph anyway.
  if (new_compute_ctx(s, 4 * kMiB)) {
    DecoderGraph largest = build_decoder_graph_kv(s.graph_ctx, w, spec, s.kv_cache, 1, C - 1, room.T_enc,
                                                  true, s.use_flash_decoder);
    if (largest.graph != nullptr) ggml_backend_sched_reserve(s.sched, largest.graph);
  }
  // The prompt pass's pick counts against the budget, so one free position leaves nothing to run:
  // C = 10 with a prompt of 9 ends with that pick alone.
  if (C - room.prompt_len < 2 || d.last == room.eos) return;
  for (int32_t i = 2;; ++i) {
    if (abort_requested(s)) {
      d.aborted = true;
      return;
    }
    // `i` numbers the token being produced, the prompt pass's pick being 1. With a prompt of 9,
    // step i = 2 feeds that pick at position 9, the first row after the prompt.
    const int32_t n_past = room.prompt_len + i - 2;
    if (policy.on_full != nullptr && n_past >= C) {
      d.truncated = true;
      policy.on_full(d.ids.size());
      return;
    }
    if (!new_compute_ctx(s, 4 * kMiB)) return;
    DecoderGraph g = build_decoder_graph_kv(s.graph_ctx, w, spec, s.kv_cache, 1, n_past, room.T_enc, true,
                                            s.use_flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr || !allocate_graph(s, g.graph)) return;
    ggml_backend_tensor_set(g.token_ids, &d.last, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof(int32_t));
    if (compute_step_graph(s, g.graph) != GGML_STATUS_SUCCESS) return;
    s.kv_cache.n_past = n_past + 1;
    d.last = read_i32(g.argmax);
    if (d.last == room.eos) return;
    d.ids.push_back(d.last);
    // Tested after the push, so a budget of 3 yields the prompt pass's pick and the tokens of i =
    // 2 and i = 3.
    if (i >= room.budget) return;
  }
}

// Builds and allocates one graph, then changes only its inputs from step to step: token, position,
// cache row and mask.
transcribe_status decode_with_step_graph(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& spec,
                                         const GreedyRoom& room, const GreedyPolicy& policy,
                                         GreedyDecode& d) {
  const int32_t W = room.prompt_len;
  // The window is 1024 doubled until it covers prompt and budget, then capped by the cache. W =
  // 600 with a budget of 512 needs 1112 and gets 2048, or 1500 when n_ctx is 1500.
  int32_t N = 1024;
  while (N < W + room.budget) N *= 2;
  N = std::min(N, room.n_ctx);
  if (!new_compute_ctx(s, 8 * kMiB))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", policy.step_context_oom);
  StepGraph g = build_step_graph(s.graph_ctx, w, spec, s.kv_cache, N, room.T_enc, s.use_flash_decoder);
  if (g.graph == nullptr || g.token_id == nullptr || g.argmax == nullptr)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: build_step_graph failed", spec.family);
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "%s run: step graph allocation failed \xE2\x80\x94 out of memory.", spec.family);
  // One half-precision entry per window row: minus infinity hides a row from attention, zero opens
  // it. Only the prompt's rows start open, so rows not yet written in this decode cannot influence
  // a step.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(N),
                                ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (int32_t p = 0; p < W && p < N; ++p) mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
  if (room.n_ctx - W < 2 || d.last == room.eos) return TRANSCRIBE_OK;
  int32_t n_past = W;
  for (int32_t i = 2;; ++i) {
    if (abort_requested(s)) {
      d.aborted = true;
      return TRANSCRIBE_OK;
    }
    // The window holds N positions; one more would be written outside the mask.
    if (n_past >= N) {
      if (policy.on_full == nullptr) return TRANSCRIBE_OK;
      d.truncated = true;
      policy.on_full(d.ids.size());
      return TRANSCRIBE_OK;
    }
    const int64_t row = n_past;
    // Opens the row this step writes, so the token can attend to itself. Earlier rows stay open:
    // after a prompt of 4, the first step sees rows 0 to 4.
    mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.token_id, &d.last, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_id, &n_past, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int status = compute_step_graph(s, g.graph);
    // When failure is not fatal the ids so far are kept, and d.last, not being end-of-stream, lets
    // greedy_decode report truncation.
    if (status != GGML_STATUS_SUCCESS) {
      if (!policy.fail_on_step_compute) return TRANSCRIBE_OK;
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: step compute failed (%d, n_past=%d)", spec.family,
                      status, n_past);
    }
    s.kv_cache.n_past = n_past + 1;
    d.last = read_i32(g.argmax);
    if (d.last == room.eos) return TRANSCRIBE_OK;
    d.ids.push_back(d.last);
    if (i >= room.budget) return TRANSCRIBE_OK;
    ++n_past;
  }
}

// Works by exclusion, so a kind not named here gets the step graph.
bool uses_step_graph(int32_t primary_kind) {
  return primary_kind != TRANSCRIBE_BACKEND_KIND_UNKNOWN && primary_kind != TRANSCRIBE_BACKEND_KIND_CPU &&
         primary_kind != TRANSCRIBE_BACKEND_KIND_ACCEL;
}

transcribe_status greedy_decode(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& spec,
                                const GreedyRoom& room, const GreedyPolicy& policy, bool step_graph,
                                GreedyDecode& d) {
  if (step_graph) {
    const transcribe_status st = decode_with_step_graph(s, w, spec, room, policy, d);
    if (st != TRANSCRIBE_OK) return st;
  } else {
    decode_per_token(s, w, spec, room, policy, d);
  }
  // Must precede the truncation test: an aborted decode also has a last token other than
  // end-of-stream and would otherwise be reported as truncated. Spending the budget counts as
  // truncation too.
  if (d.aborted) return TRANSCRIBE_ERR_ABORTED;
  // Judged on this decode alone: a batch's earlier utterance may have left the session's flag set.
  if (d.truncated || d.last != room.eos) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::encdec
