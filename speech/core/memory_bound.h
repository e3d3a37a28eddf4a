// The check that keeps a long recording from asking a backend for more memory than it has:
// a graph whose size grows with the recording (an encoder's attention grows with its square)
// is measured before the scheduler allocates it, and refused when a backend's share exceeds
// what that backend can hold. One thread at a time, like the session it runs on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct ggml_backend_sched;
struct ggml_cgraph;

namespace transcribe {

// What the host says of its memory at one moment; UINT64_MAX where it sets no limit.
struct HostMemory {
  uint64_t physical = UINT64_MAX;
  std::optional<uint64_t> available;    // MemAvailable: what can be had without swapping
  uint64_t address_space = UINT64_MAX;  // the process's address-space limit
  uint64_t configured = UINT64_MAX;     // TRANSCRIBE_MEMORY_LIMIT_MB
};

// The host's memory now: /proc/meminfo's MemAvailable, the physical memory, the limits.
HostMemory read_host_memory();

// MemAvailable of a /proc/meminfo text, in bytes; none when it has no such line.
std::optional<uint64_t> mem_available_bytes(std::string_view meminfo);

// Bytes one graph may take of `memory`: half of what is available (the physical memory when
// the kernel does not say), lowered by the address-space limit and the configured one.
uint64_t host_memory_bound(const HostMemory& memory);

// Bytes the weights of a model may take of `memory`: what is available (the physical memory
// when the kernel does not say), lowered by the address-space limit and the configured one. The
// weights stay for the model's life; unlike a graph they are not held to half.
uint64_t host_weights_bound(const HostMemory& memory);

// host_memory_bound of the host's memory now, read anew at every call: a run sizes its graph
// by what the machine has free as it starts, not by what it has in all.
uint64_t host_memory_bound();

// True when every backend's share of `graph` fits its device (the host bound for CPU-class
// backends, read as the graph is measured; the device's reported total otherwise). Otherwise logs, at error
// level,
// "<who>: the compute graph needs N MiB on <backend>, more than the M MiB it can hold. Split
// long audio into shorter segments (see transcribe_capabilities.max_audio_ms)." and returns
// false; nothing is allocated either way and the scheduler is left as it was. The bound is held
// against the graph's own buffers, what a piece of a recording needs at its peak: what the
// process already holds (the recording it was cut from, the weights) is not counted, so a
// piece's answer does not depend on how long the recording around it is.
bool graph_fits_memory(ggml_backend_sched* sched, ggml_cgraph* graph, const char* who);

// graph_fits_memory for the graphs of one stream, whose chunks mostly share one shape (the
// first and the last may differ): a shape that fitted is remembered and not measured again,
// since measuring costs about as much as a small chunk's computation. A refused shape is
// measured again next time. Cleared when a stream begins.
class GraphFitMemo {
 public:
  bool fits(ggml_backend_sched* sched, ggml_cgraph* graph, const char* who);
  void clear() { fitted_.clear(); }

 private:
  std::vector<uint64_t> fitted_;  // shape keys of the graphs that fitted
};

}  // namespace transcribe
