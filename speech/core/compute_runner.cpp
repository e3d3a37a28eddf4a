/*
 * Settles how many threads a run uses, spreads index loops over short-lived threads, and lays
 * utterances of unequal length out as one zero-padded batch with matching masks. Both kinds of
 * mask come from one host-side fill and differ in their open and closed values. Packing and
 * masking each apply lengths and t_max on their own, so a caller must pass both the same values
 * for the mask to cover exactly the padding.
 */
#include "speech/core/compute_runner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "ggml-backend.h"

namespace transcribe {
namespace {

int hardware_threads() {
  // The standard library may return 0 when the count is unknown.
  const unsigned h = std::thread::hardware_concurrency();
  return h < 1 ? 1 : static_cast<int>(h);
}

std::vector<float> length_mask(const std::vector<int>& lengths, int t_max, int batch, float open,
                               float closed) {
  // Frames start closed, so an utterance with no entry in lengths is masked whole. Lengths {2, 3}
  // with t_max 3 give rows open, open, closed and open, open, open.
  std::vector<float> host(static_cast<size_t>(std::max(batch, 0)) * std::max(t_max, 0), closed);
  for (int b = 0; b < batch; ++b) {
    const int len = b < static_cast<int>(lengths.size()) ? lengths[b] : 0;
    for (int t = 0; t < t_max && t < len; ++t) host[static_cast<size_t>(b) * t_max + t] = open;
  }
  return host;
}

void upload(ggml_tensor* mask, const std::vector<float>& host) {
  if (mask == nullptr) return;
  // The smaller of the two sizes is copied, so neither buffer is overrun. The bytes are raw
  // floats, so the tensor must be F32 and already allocated.
  ggml_backend_tensor_set(mask, host.data(), 0, std::min(ggml_nbytes(mask), host.size() * sizeof(float)));
}

}  // namespace

int resolve_n_threads(int request) {
  const int h = hardware_threads();
  return request >= 1 && request <= h ? request : h;
}

int sched_set_n_threads(ggml_backend_sched* sched, int n) {
  if (sched == nullptr) return n >= 1 ? n : std::min(hardware_threads(), 8);
  if (n < 1) return 0;
  using SetThreads = void (*)(ggml_backend_t, int);
  const int n_backends = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < n_backends; ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) continue;
    auto set_threads =
        reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads != nullptr) set_threads(backend, n);
  }
  return n;
}

// fn runs concurrently for different indices and must not throw, since an exception leaving a
// std::thread ends the program.
bool parallel_for(int n, int n_threads, const std::function<bool(int)>& fn) {
  if (n < 1) return true;
  int t = n_threads < 1 ? hardware_threads() : n_threads;
  t = std::min(t, n);
  std::atomic<int> next{0};
  std::atomic<bool> all_ok{true};
  auto worker = [&] {
    // fetch_add gives each index to one worker. Every worker draws one number past the end before
    // it stops: n = 5 on 2 threads leaves the counter at 7.
    for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      if (!fn(i)) all_ok.store(false);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(t - 1);
  for (int i = 1; i < t; ++i) threads.emplace_back(worker);
  worker();
  for (auto& th : threads) th.join();
  return all_ok.load();
}

void pack_padded_batch(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                       const std::vector<int>& lengths, int rows, int t_max) {
  const size_t batch = features.size();
  out.assign(batch * rows * t_max, 0.0f);
  for (size_t i = 0; i < batch; ++i) {
    const int len = std::min(i < lengths.size() ? lengths[i] : 0, t_max);
    if (len <= 0) continue;
    // Source rows keep their uncapped length while copies are cut to t_max. For length 120 and
    // t_max 100, row 1 is read from offset 120 and written at offset 100 of its utterance.
    const size_t src_stride = static_cast<size_t>(lengths[i]);
    for (int r = 0; r < rows; ++r) {
      if ((r + 1) * src_stride > features[i].size()) break;
      std::memcpy(&out[(i * rows + r) * t_max], &features[i][r * src_stride], len * sizeof(float));
    }
  }
}

std::vector<float> additive_length_mask(const std::vector<int>& lengths, int t_max, int batch) {
  // A finite value keeps softmax defined even when a whole row is masked, where minus infinity
  // throughout would give NaN.
  return length_mask(lengths, t_max, batch, 0.0f, -1e30f);
}

std::vector<float> binary_length_mask(const std::vector<int>& lengths, int t_max, int batch) {
  return length_mask(lengths, t_max, batch, 1.0f, 0.0f);
}

void fill_additive_length_mask(ggml_tensor* mask, const std::vector<int>& lengths, int t_max, int batch) {
  if (mask != nullptr) upload(mask, additive_length_mask(lengths, t_max, batch));
}

void fill_binary_length_mask(ggml_tensor* mask, const std::vector<int>& lengths, int t_max, int batch) {
  if (mask != nullptr) upload(mask, binary_length_mask(lengths, t_max, batch));
}

}  // namespace transcribe
