/*
 * Estimates how much memory a compute graph or a model's weights may take and refuses graphs that
 * exceed it. Host figures are gathered into one HostMemory record, where UINT64_MAX means no
 * limit, so a plain minimum combines them. A graph is measured on a temporary scheduler and each
 * backend's share is compared with that backend's bound. The memo puts a shape hash in front of
 * this, so a shape that has already fitted skips the measurement.
 */
#include "speech/core/memory_bound.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "speech/core/env.h"
#include "speech/core/log.h"

namespace transcribe {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// sysconf answers -1 when it cannot tell, so a non-positive value becomes "no limit" instead of
// wrapping to a huge or zero product.
uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t configured_limit() {
  const char* text = env_str("TRANSCRIBE_MEMORY_LIMIT_MB");
  if (text == nullptr) return UINT64_MAX;
  char* end = nullptr;
  const unsigned long long mib = std::strtoull(text, &end, 10);
  // The whole text must be one decimal number. Empty text, trailing characters such as "512M",
  // zero, and values whose shift by 20 bits would overflow all count as no limit. "512" becomes
  // 536870912 bytes.
  if (end == text || *end != '\0' || mib == 0 || mib > (UINT64_MAX >> 20)) return UINT64_MAX;
  return static_cast<uint64_t>(mib) << 20;
}

// CPU and accelerator devices work in host memory, so they share the host's bound, as does a
// backend without a device. Other devices are held to their total memory, not to what is free now,
// lowered by the configured limit.
uint64_t device_bound(ggml_backend_t backend) {
  ggml_backend_dev_t dev = ggml_backend_get_device(backend);
  if (dev == nullptr || ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU ||
      ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL)
    return host_memory_bound();
  size_t free_bytes = 0;
  size_t total_bytes = 0;
  ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
  // A device that reports no memory is bounded by the host (integrated or unknown devices).
  return total_bytes > 0 ? std::min<uint64_t>(total_bytes, configured_limit()) : host_memory_bound();
}

// What a graph's memory depends on: every node's operation, type and sizes and those of its
// sources, in order (FNV-1a).
uint64_t shape_key(ggml_cgraph* graph) {
  uint64_t key = 14695981039346656037ull;
  auto mix = [&key](int64_t value) {
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    for (unsigned char b : bytes) key = (key ^ b) * 1099511628211ull;
  };
  auto tensor = [&mix](const ggml_tensor* t) {
    mix(t->type);
    for (int d = 0; d < GGML_MAX_DIMS; ++d) mix(t->ne[d]);
  };
  const int n = ggml_graph_n_nodes(graph);
  // The node count goes in first, so graphs of different length differ from the start of the hash.
  mix(n);
  for (int i = 0; i < n; ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    mix(node->op);
    tensor(node);
    for (const ggml_tensor* src : node->src) {
      if (src != nullptr) tensor(src);
      // The flag is mixed for empty slots too, which keeps a source's position in the key: a
      // tensor in slot 0 hashes differently from the same tensor in slot 1.
      mix(src != nullptr);
    }
  }
  return key;
}

}  // namespace

std::optional<uint64_t> mem_available_bytes(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  for (size_t at = 0; at < meminfo.size();) {
    const size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    std::string_view line = meminfo.substr(at, end - at);
    // Steps past the newline. On a last line without one, `end` is the text's size, so `at` passes
    // it and the loop stops.
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kib = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    // A matching line that does not parse ends the search with no value. The upper limit keeps the
    // shift by 10 from overflowing.
    if (ec != std::errc() || kib > (UINT64_MAX >> 10)) return std::nullopt;
    const std::string_view unit = line.substr(static_cast<size_t>(rest - line.data()));
    // The rest of the line must be exactly " kB". "MemAvailable:   2048 kB" gives 2048 << 10 =
    // 2097152 bytes.
    if (unit != " kB") return std::nullopt;
    return kib << 10;
  }
  return std::nullopt;
}

HostMemory read_host_memory() {
  HostMemory memory;
  memory.physical = physical_memory();
  memory.configured = configured_limit();
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    memory.address_space = limit.rlim_cur;
  // Where the file cannot be opened, `available` stays empty and the bounds fall back on physical
  // memory.
  if (std::FILE* file = std::fopen("/proc/meminfo", "r")) {
    std::string text(8192, '\0');
    // Shrinks the text to the bytes actually read, so the parser does not see the zero padding.
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    memory.available = mem_available_bytes(text);
  }
  return memory;
}

uint64_t host_memory_bound(const HostMemory& memory) {
  // With 8 GiB available the share is 4 GiB, and a configured limit of 2048 MiB lowers the result
  // to 2 GiB. Without an available figure the physical memory is taken whole, not halved.
  const uint64_t free_share = memory.available ? *memory.available / 2 : memory.physical;
  return std::min({free_share, memory.address_space, memory.configured});
}

uint64_t host_weights_bound(const HostMemory& memory) {
  return std::min({memory.available.value_or(memory.physical), memory.address_space, memory.configured});
}

uint64_t host_memory_bound() {
  return host_memory_bound(read_host_memory());
}

bool graph_fits_memory(ggml_backend_sched* sched, ggml_cgraph* graph, const char* who) {
  const int n = ggml_backend_sched_get_n_backends(sched);
  if (n < 1) return true;
  std::vector<ggml_backend_t> backends(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) backends[static_cast<size_t>(i)] = ggml_backend_sched_get_backend(sched, i);
  // Measured on a scheduler of its own: a measure leaves the allocator believing the graph is
  // placed, so measuring on the session's scheduler would let its next allocation use buffers
  // that were never grown.
  // Room for every node and every leaf, each of which the graph holds at most its size of.
  const size_t graph_size = 2 * static_cast<size_t>(ggml_graph_size(graph));
  std::vector<size_t> sizes(static_cast<size_t>(n), 0);
  {
    // The inner scope destroys the measuring scheduler before the bounds are read. Null buffer
    // types select each backend's default.
    ggml_backend_sched_ptr measure(
        ggml_backend_sched_new(backends.data(), nullptr, n, graph_size, false, true));
    // Without a scheduler there is no measurement, so the graph is let through and the real
    // allocation decides.
    if (measure == nullptr) return true;
    ggml_backend_sched_reserve_size(measure.get(), graph, sizes.data());
  }
  for (int i = 0; i < n; ++i) {
    const uint64_t bound = device_bound(backends[static_cast<size_t>(i)]);
    // A share equal to the bound still fits. The first backend that exceeds its bound is the one
    // reported, and later ones are not looked at.
    if (sizes[static_cast<size_t>(i)] <= bound) continue;
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s: the compute graph needs %.0f MiB on %s, more than the %.0f MiB it can hold. Split long "
               "audio into shorter segments (see transcribe_capabilities.max_audio_ms).",
               who, static_cast<double>(sizes[static_cast<size_t>(i)]) / kMiB,
               ggml_backend_name(backends[static_cast<size_t>(i)]), static_cast<double>(bound) / kMiB);
    return false;
  }
  return true;
}

bool GraphFitMemo::fits(ggml_backend_sched* sched, ggml_cgraph* graph, const char* who) {
  const uint64_t key = shape_key(graph);
  // A hit reads neither the graph's size nor the current bounds. The key is stored after a
  // successful check alone, so a refusal leaves the list unchanged and the list holds no
  // duplicates.
  if (std::find(fitted_.begin(), fitted_.end(), key) != fitted_.end()) return true;
  if (!graph_fits_memory(sched, graph, who)) return false;
  fitted_.push_back(key);
  return true;
}

}  // namespace transcribe
