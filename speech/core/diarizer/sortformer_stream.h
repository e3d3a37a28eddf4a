// The diarizer's streaming pass: the mel features walked in chunks, each chunk
// pre-encoded on its own and run through the network together with a speaker cache of
// chosen past frames and a FIFO of recent ones, so that the sequence stays bounded
// whatever the recording's length. The cache is shrunk by per-speaker scores.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-cpp.h"
#include "speech/core/diarizer/sortformer_network.h"
#include "speech/include/transcribe.h"

struct ggml_backend_sched;
struct ggml_cgraph;
struct ggml_context;
struct transcribe_session;

namespace transcribe::sortformer {

struct SortformerStreamSettings {
  int32_t chunk_len = 188;
  int32_t left_context = 1;
  int32_t right_context = 1;
  int32_t fifo_len = 0;
  int32_t spkcache_len = 188;
  int32_t spkcache_update_period = 188;
  int32_t silence_frames_per_speaker = 3;
  float silence_threshold = 0.2f;
  float score_floor = 0.25f;
  float recent_bonus = 0.05f;
  float strong_boost_fraction = 0.75f;
  float weak_boost_fraction = 1.5f;
  float min_positive_fraction = 0.5f;
  int32_t empty_slot_index = 99999;
  int32_t first_chunk_len = 0;  // mel frames; >= 1 turns aligned chunking on
  int32_t chunk_overlap = 0;    // mel frames
  int32_t chunk_drop = 0;       // encoder frames
};

struct SortformerStreamState {
  SortformerStreamState() = default;
  ~SortformerStreamState();
  SortformerStreamState(const SortformerStreamState&) = delete;
  SortformerStreamState& operator=(const SortformerStreamState&) = delete;

  std::vector<float> cache_emb;    // L rows of D
  std::vector<float> cache_probs;  // L rows of S, once valid
  int32_t cache_len = 0;
  bool cache_probs_valid = false;
  std::vector<float> fifo_emb;    // F rows of D
  std::vector<float> fifo_probs;  // F rows of S
  int32_t fifo_len = 0;
  std::vector<float> silence_profile;  // D
  int64_t silence_count = 0;
  std::vector<float> out_probs;  // frame-major rows of S
  int32_t out_frames = 0;
  int32_t shrink_count = 0;

  int32_t chunks = 0;  // chunks run in this pass
  // Sees every graph of the pass before it is computed (benchmarks count their work).
  std::function<void(ggml_cgraph*)> graph_observer;

  ggml_context_ptr chunk_ctx;
  std::vector<float> pos_table, pos_freq, mel_window, chunk_emb, concat, chunk_probs;

  void reset(int32_t d);
  void free_chunk_ctx();
};

// Defaults from the model's keys, then the numbered preset (1 "very_high_latency",
// 2 "high_latency", 3 "low_latency"), then the "TRANSCRIBE_SORTFORMER_STREAM_*" variables.
SortformerStreamSettings sortformer_stream_settings(const SortformerHParams& hp, uint32_t preset);

// Features band-major: row m holds `n_frames` values of mel bin m. 0; 1 for unusable
// arguments; 4 for graph failures; 13 when the session's abort callback asks to stop.
transcribe_status sortformer_streaming_pass(SortformerStreamState& state, const SortformerHParams& hp,
                                            const SortformerConformerWeights& conformer,
                                            const SortformerHeadWeights& head, const char* backend_name,
                                            ggml_backend_sched* sched, int32_t n_threads,
                                            const SortformerStreamSettings& settings, const float* mel,
                                            int32_t n_mels, int32_t n_frames, transcribe_session* session);

// The whole recording through the network in one graph (no chunks, FIFO or cache), for
// comparing against another implementation: dumps "enc.mel.in", the network's taps and
// "diar.preds_offline" and keeps nothing. Only meaningful while tensor dumping is on.
// 0; 1 for unusable arguments; 4 for graph failures.
transcribe_status sortformer_offline_dump_pass(const SortformerHParams& hp,
                                               const SortformerConformerWeights& conformer,
                                               const SortformerHeadWeights& head, const char* backend_name,
                                               ggml_backend_sched* sched, int32_t n_threads, const float* mel,
                                               int32_t n_mels, int32_t n_frames);

void sortformer_chunk_update(SortformerStreamState& state, const SortformerStreamSettings& settings,
                             int32_t S, int32_t D, const float* chunk_emb, int32_t C,
                             const float* chunk_probs, int32_t G, int32_t left_out, int32_t right_out);

void sortformer_shrink_speaker_cache(SortformerStreamState& state, const SortformerStreamSettings& settings,
                                     int32_t S, int32_t D);

// Adds scale * ln 2 to the min(N, k) highest scores of every column of a row-major N x S
// matrix (equal scores: the lower row first); -inf stays -inf; nothing when k < 1.
void raise_top_scores(std::vector<float>& scores, int32_t N, int32_t S, int32_t k, float scale);

}  // namespace transcribe::sortformer
