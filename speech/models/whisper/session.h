// The whisper session: device-side state kept between graph computations (persistent
// encoder output, key/value cache, graph-description context), the last run's window
// traces and timing counters, and the encoder pass.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

#include "speech/core/compute_threads.h"
#include "speech/core/model.h"
#include "speech/core/tensor_store.h"
#include "speech/include/transcribe.h"
#include "speech/models/whisper/kv_cache.h"
#include "speech/models/whisper/token_rules.h"

struct ggml_backend_buffer;

namespace transcribe::whisper {

struct WhisperModel;

// What one decoding attempt of the temperature fallback cost (the sampled attempts decoded side
// by side count as one, with their number): its prefill's compute, its steps' compute and the
// host's work between them (graph building and inputs, reading the logits back, the token rules
// and choices), in microseconds.
struct AttemptPerf {
  int32_t window = 0;
  int32_t temperature_index = 0;
  int32_t candidates = 1;
  float temperature = 0.0f;
  int64_t prefill_us = 0;
  int32_t steps = 0;
  int64_t steps_us = 0;
  int64_t host_us = 0;
};

// Microsecond totals and counts of one run's stages, printed by the perf report.
struct WhisperPerfCounters {
  PerfPair enc_build, enc_alloc, enc_compute, enc_tget;
  PerfPair cross_build, cross_alloc, cross_compute;
  PerfPair prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
  PerfPair step_build, step_alloc, step_compute, step_tget, step_cpu;
  ChoicePerf prompt_choice;
  ChoicePerf step_choice;
  int32_t windows = 0;
  std::vector<AttemptPerf> attempts;
};

// The encoder output lives in its own buffer so that the cross fill reads it on the
// device; it is remade only when [d, T] changes.
struct EncoderOutput {
  ggml_tensor* tensor = nullptr;
  TensorStore store;
  int32_t d = 0;
  int32_t T = 0;
};

// Used by one thread at a time (the caller of transcribe_run); nothing here is locked.
struct WhisperSession final : transcribe_session {
  ~WhisperSession() override;
  // The core has just freed the scheduler and graph context.
  void release_compute() override { graph_ctx_size = 0; }

  size_t graph_ctx_size = 0;
  EncoderOutput enc_out;
  std::vector<float> enc_host;  // d * T floats, for language detection
  int32_t last_T = 0;
  std::vector<float> mel;  // frame-major mel matrix of the current run
  WhisperKvCache kv_cache;
  WhisperCandidateCache candidates;  // self rows of the fallback's sampled attempts of a window
  bool enc_use_flash = true;
  bool dec_use_flash = true;
  std::vector<transcribe_whisper_chunk_trace> chunk_traces;
  WhisperPerfCounters perf;
  std::vector<double> scratch;  // sampler weights, reused across steps
  // Compute threads of this run's graphs, chosen with its scheduler: the encoder and cross
  // fill, the prefill and steps, and the count the scheduler is set to now.
  int32_t window_threads = 0;
  int32_t step_threads = 0;
  int32_t threads_in_use = 0;
};

transcribe_status whisper_session_init(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out);

// Keeps (and resets) the session's graph-description context when it is at least `bytes`,
// else replaces it with one of exactly `bytes`.
bool ensure_compute_ctx(WhisperSession& session, size_t bytes);
// Always makes a fresh context of `bytes`.
bool recreate_compute_ctx(WhisperSession& session, size_t bytes);

bool enc_out_init(EncoderOutput& holder, ggml_backend_t backend, int32_t d, int32_t T);
void enc_out_free(EncoderOutput& holder);

// Creates the session's scheduler over the model's backends when there is none, and chooses
// the run's compute threads: an explicit n_threads for every graph; automatic, the cores
// idle at this moment (per graph size, see compute_threads.h).
bool ensure_scheduler(WhisperSession& session, const WhisperModel& model);

// Sets the scheduler to the run's thread count for graphs of this size.
void use_compute_threads(WhisperSession& session, GraphSize size);

// Computes one reused step graph on the run's step count (see run_threads_for: measured around
// the size rule's as the run's first steps compute, then the fastest, said in the debug log).
ggml_status compute_step(WhisperSession& session, ggml_cgraph* step, int64_t& compute_us);

// Cache precision for the session's flash request and the model's weights.
int kv_type_for(const WhisperSession& session, const WhisperModel& model);

// Encodes one window of n_frames frame-major mel rows into enc_out; out_T its length.
transcribe_status whisper_encode(WhisperSession& session, const WhisperModel& model, const float* mel,
                                 int32_t n_mels, int32_t n_frames, bool dump, int32_t& out_T);

}  // namespace transcribe::whisper
