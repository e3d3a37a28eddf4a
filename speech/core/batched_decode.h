// Greedy decode loops that drive a family-built step graph for several utterances at
// once, and the fused gate/up projection the causal decoder blocks expect.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/block_support.h"
#include "speech/core/tensor_store.h"

namespace transcribe {

// Filled by an encoder-decoder family's step builder; all tensors live in the step graph.
struct EncDecStepIO {
  ggml_tensor* tokens = nullptr;       // I32 [batch]
  ggml_tensor* positions = nullptr;    // I32 [batch]
  ggml_tensor* positions64 = nullptr;  // I64 [batch]
  ggml_tensor* kv_mask = nullptr;      // F16 [capacity, batch]
  ggml_tensor* next_tokens = nullptr;  // I32 [batch], greedy argmax
  ggml_cgraph* graph = nullptr;
};

using StepBuilder = std::function<bool(int capacity, EncDecStepIO& io)>;
// Asked before every step; true stops the decode with TRANSCRIBE_ERR_ABORTED.
using AbortCheck = std::function<bool()>;

// The batched greedy decoder of the encoder-decoder families (see encdec_greedy_decode_batched
// for the session form, which also sets the session's aborted flag).
transcribe_status encdec_greedy_decode_loop(const AbortCheck& should_abort, ggml_backend_sched_t sched,
                                            const StepBuilder& step_builder, const int32_t* prompt,
                                            int prompt_len, int initial_capacity, int max_new_tokens,
                                            int kv_limit, int32_t eos_id, int batch, const uint8_t* active,
                                            std::vector<std::vector<int32_t>>& outputs, int* steps_out,
                                            std::vector<uint8_t>* unfinished);

struct PackedGateUp : TensorStore {};

namespace causal_lm {

struct GateUpEntry {
  ggml_tensor* gate = nullptr;  // [n_embd, n_ff]
  ggml_tensor* up = nullptr;    // [n_embd, n_ff]
  ggml_tensor** fused_out = nullptr;
};

void packed_free(PackedGateUp& packed);

struct BatchedStepIO {
  ggml_tensor* tokens = nullptr;       // I32 [n_seq]
  ggml_tensor* positions = nullptr;    // I32 [n_seq]
  ggml_tensor* rows = nullptr;         // I64 [1, n_seq]
  ggml_tensor* mask = nullptr;         // F16 [n_kv, 1, 1, n_seq]
  ggml_tensor* next_tokens = nullptr;  // I32 [n_seq]
  ggml_cgraph* graph = nullptr;
};

struct BatchedDecodeState {
  std::vector<uint8_t> active;
  std::vector<int32_t> last_token;
  std::vector<int32_t> n_past;
};

struct DecodeStats {
  int32_t steps = 0;
  int64_t elapsed_us = 0;
};

transcribe_status greedy_decode_batched_loop(const AbortCheck& should_abort, ggml_backend_sched_t sched,
                                             const BatchedStepIO& io, int n_seq, int n_kv, int32_t end_token,
                                             int max_tokens, const BatchedDecodeState& state,
                                             std::vector<std::vector<int32_t>>& out_tokens,
                                             DecodeStats* stats, std::vector<uint8_t>* truncated);

}  // namespace causal_lm

bool pack_gate_up(ggml_backend_t backend, int n_embd, int n_ff,
                  const std::vector<causal_lm::GateUpEntry>& entries, PackedGateUp& packed, const char* name);

}  // namespace transcribe
