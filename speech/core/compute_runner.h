// Thread-count rules, the parallel index loop and batch packing shared by every family's run.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct ggml_backend_sched;
struct ggml_tensor;

namespace transcribe {

// The request when 1 <= request <= hardware threads, else the hardware thread count (at least 1).
int resolve_n_threads(int request);

// Sets the thread count of every scheduler backend that offers "ggml_backend_set_n_threads".
// A null scheduler only resolves n: n < 1 means the hardware thread count capped at 8 (the size
// of a session's pool). With a scheduler, n < 1 leaves the count the scheduler was made with
// (the automatic choice of the run, see new_session_scheduler) and returns 0.
int sched_set_n_threads(ggml_backend_sched* sched, int n);

// Runs fn(i) for i in [0, n) on min(n, threads) threads, the caller included; indices are
// claimed from a shared counter. True when every call returned true; a failing call does
// not stop the others. n_threads < 1 means every hardware thread.
bool parallel_for(int n, int n_threads, const std::function<bool(int)>& fn);

// Packs per-utterance row-major [rows][length_i] matrices into zeros of batch x rows x t_max.
void pack_padded_batch(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                       const std::vector<int>& lengths, int rows, int t_max);

// Host length masks [batch][t_max], uploaded whole into the tensor (skipped when null):
// additive 0 / -1e30, binary 1 / 0.
void fill_additive_length_mask(ggml_tensor* mask, const std::vector<int>& lengths, int t_max, int batch);
void fill_binary_length_mask(ggml_tensor* mask, const std::vector<int>& lengths, int t_max, int batch);

// The host matrices behind the two mask routines.
std::vector<float> additive_length_mask(const std::vector<int>& lengths, int t_max, int batch);
std::vector<float> binary_length_mask(const std::vector<int>& lengths, int t_max, int batch);

}  // namespace transcribe
