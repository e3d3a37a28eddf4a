// The decode of an encoder-decoder family: the cross keys and values and the prompt's pass,
// then one greedy token a step until end-of-stream, the budget or the end of the cache,
// either with a one-token graph rebuilt per position (CPU-class backends) or with one step
// graph over a fixed window (GPU-class backends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/encdec_session.h"

namespace transcribe::encdec {

// The encoder's output [D, T] copied to `out` as the session's encoder output; a degenerate
// shape fails, logged as "<family> run: ..." when `single`.
transcribe_status take_encoder_output(EncDecSession& s, ggml_tensor* output, const char* family, bool single,
                                      std::vector<float>& out, int32_t& T_enc);

// The I32 scalar of a computed tensor.
int32_t read_i32(const ggml_tensor* t);
// First maximal index of the last row of [V, n] scores.
int32_t host_argmax_last_row(const ggml_tensor* logits);

// The whole texts of the out-of-memory failures the families word their own way; the others
// read "<spec.family> run: ...".
struct DecoderStartTexts {
  const char* cross_context_oom = "";
  const char* cross_graph_oom = "";
  const char* prompt_context_oom = "";
  const char* prompt_graph_oom = "";
};

// Fills the cross keys and values from the T_enc rows of s.enc_host, then runs `prompt` at
// positions [0, n) over the cache; `pre` is the prompt's graph, with its argmax unless
// `dumping` (then its logits are read on the host). 0, or the first failure.
transcribe_status start_decoder(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& spec,
                                int32_t T_enc, const std::vector<int32_t>& prompt, bool dumping,
                                const DecoderStartTexts& texts, DecoderGraph& pre);

struct GreedyDecode {
  std::vector<int32_t> ids;  // the prompt pass's pick first, end-of-stream never
  int32_t last = -1;         // the token the next step feeds
  bool truncated = false;    // stopped at the end of the cache or window (with on_full only)
  bool aborted = false;
};

// The decode's room: the prompt filled positions [0, prompt_len) of a cache of n_ctx.
struct GreedyRoom {
  int32_t prompt_len = 0;
  int32_t n_ctx = 0;
  int32_t budget = 0;  // steps at the most, counting the prompt pass's pick
  int32_t T_enc = 0;
  int32_t eos = -1;
};

// Where the families part: with on_full the decode stops at the end of the cache or window
// and reports it (the count of ids so far); without, the per-token graph refuses the
// position and the decode ends there quietly. Step messages read "<spec.family> run: ...".
struct GreedyPolicy {
  void (*on_full)(size_t n_ids) = nullptr;
  const char* step_context_oom = "";  // the whole message
  bool fail_on_step_compute = false;  // else a failed step ends the decode quietly
};

// The decode's start: `start_decoder`, then the cache counts the prompt's rows, the session's
// earlier results are cleared and `d` holds the prompt pass's pick (kept unless it is `eos`).
transcribe_status start_greedy(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& spec,
                               int32_t T_enc, const std::vector<int32_t>& prompt, bool dumping,
                               const DecoderStartTexts& texts, int32_t eos, DecoderGraph& pre,
                               GreedyDecode& d);

void decode_per_token(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& spec,
                      const GreedyRoom& room, const GreedyPolicy& policy, GreedyDecode& d);
// 0, or the failure to build, allocate or (with fail_on_step_compute) compute the step graph.
transcribe_status decode_with_step_graph(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& spec,
                                         const GreedyRoom& room, const GreedyPolicy& policy, GreedyDecode& d);

// Whether a primary backend of `primary_kind` decodes with the reusable step graph: every
// kind but the CPU-class ones (unknown, CPU, ACCEL), which rebuild a graph per token.
bool uses_step_graph(int32_t primary_kind);

// The decode after the prompt's pass, with the step graph when `step_graph`, else per token:
// the step graph's failure; else TRANSCRIBE_ERR_ABORTED when aborted,
// TRANSCRIBE_ERR_OUTPUT_TRUNCATED when it stopped before end-of-stream, or 0. The families
// word the truncation warning themselves (d.truncated says on_full has already reported it).
transcribe_status greedy_decode(EncDecSession& s, const DecoderWeights& w, const DecoderSpec& spec,
                                const GreedyRoom& room, const GreedyPolicy& policy, bool step_graph,
                                GreedyDecode& d);

}  // namespace transcribe::encdec
