// The check that keeps a long recording from asking a backend for more memory than it has:
// a graph whose size grows with the recording (an encoder's attention grows with its square)
// is measured before the scheduler allocates it, and refused when a backend's share exceeds
// what that backend can hold. One thread at a time, like the session it runs on.
#pragma once

#include <cstdint>
#include <vector>

struct ggml_backend_sched;
struct ggml_cgraph;

namespace transcribe {

// Bytes the host can give one process: the physical memory, lowered by the address-space
// limit when one is set and by TRANSCRIBE_MEMORY_LIMIT_MB when that holds a positive count.
uint64_t host_memory_bound();

// True when every backend's share of `graph` fits its device (the host bound for CPU-class
// backends, the device's reported total otherwise). Otherwise logs, at error level,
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
