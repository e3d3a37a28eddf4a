/*
 * Writes tensors and host arrays to a directory named by an environment variable, each as raw
 * floats plus a JSON sidecar that describes them. debug_dump_init has to run first; until then,
 * and when no directory is set, the dump and scope calls do nothing. While a graph is being built,
 * the keep functions mark the tensors whose contents must survive the run. Afterwards dump_tensor
 * copies them to host memory, and it and dump_host_f32 both end in write_dump. Failures are
 * reported on stderr and never returned to the caller.
 */
#include "speech/core/debug_dump.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/env.h"
#include "speech/core/graph_helpers.h"

namespace transcribe {
namespace {

// Process-wide dump state, set once by debug_dump_init (under the once-flag). The scope
// stack belongs to the thread that builds a graph; concurrent runs do not share it.
struct DumpState {
  // Set even when no directory is given, so it tells that the environment was looked at, not that
  // dumping is on.
  bool initialised = false;
  bool on = false;
  std::string dir;
  std::vector<std::string> scopes;
};

// A function-local static is built on first use, so the state exists whichever caller comes first.
DumpState& state() {
  static DumpState s;
  return s;
}

std::once_flag g_init_once;

// Marks dumps written by this library, as opposed to reference dumps.
constexpr const char* kSourceTag = "transcribe";

// The name becomes part of a file name, so a path separator would point into another directory.
// Bytes from 0x80 up pass, which admits UTF-8 names.
bool safe_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if ((*p >= 0x01 && *p <= 0x1F) || *p == '/' || *p == '\\') return false;
  }
  return true;
}

// Nine significant digits, as "%.9g" writes them in the C locale, whatever the process's own.
std::string number(double value) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
  return ec == std::errc() ? std::string(buffer, end) : "null";
}

struct Stats {
  double min = 0, max = 0, mean = 0;
};

// Needs at least one value, as data[0] seeds both bounds; both dump functions refuse empty input
// before this. A NaN after the first value fails both comparisons and leaves min and max alone,
// but it turns the sum into NaN, so the mean is written as null.
Stats stats_of(const float* data, int64_t count) {
  Stats s;
  double sum = 0;
  float lo = data[0], hi = data[0];
  for (int64_t i = 0; i < count; ++i) {
    if (data[i] < lo) lo = data[i];
    if (data[i] > hi) hi = data[i];
    sum += data[i];
  }
  s.min = lo;
  s.max = hi;
  s.mean = sum / static_cast<double>(count);
  return s;
}

// Writes D/N.f32 and D/N.json; false after one message on failure.
void write_dump(const char* who, const char* name, const std::string& file_name, const std::string& json_name,
                const char* stage, const float* data, int64_t count, const std::vector<int64_t>& shape) {
  const std::string base = state().dir + "/" + file_name;
  const std::string raw_path = base + ".f32";
  std::FILE* raw = std::fopen(raw_path.c_str(), "wb");
  if (raw == nullptr) {
    debug_printf("%s(\"%s\"): cannot open %s for write", who, name, raw_path.c_str());
    return;
  }
  const size_t written = std::fwrite(data, sizeof(float), static_cast<size_t>(count), raw);
  // fclose comes first in the condition so that the file is closed after a short write too, and
  // because buffered data may fail to reach the disk only at that point. The sidecar is written
  // only after this check passes.
  if (std::fclose(raw) != 0 || written != static_cast<size_t>(count)) {
    debug_printf("%s(\"%s\"): write failed for %s", who, name, raw_path.c_str());
    return;
  }
  const Stats st = stats_of(data, count);
  std::string json = "{\n";
  json += "  \"name\": \"" + json_name + "\",\n";
  if (stage != nullptr && stage[0] != '\0') json += "  \"stage\": \"" + std::string(stage) + "\",\n";
  json += "  \"shape\": [";
  for (size_t i = 0; i < shape.size(); ++i) json += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  json += "],\n";
  json += "  \"dtype\": \"f32\",\n";
  json += "  \"layout\": \"row-major\",\n";
  json += "  \"min\": " + number(st.min) + ",\n";
  json += "  \"max\": " + number(st.max) + ",\n";
  json += "  \"mean\": " + number(st.mean) + ",\n";
  json += "  \"source\": { \"kind\": \"" + std::string(kSourceTag) + "\" }\n";
  json += "}\n";
  const std::string json_path = base + ".json";
  std::FILE* sidecar = std::fopen(json_path.c_str(), "wb");
  if (sidecar == nullptr) {
    debug_printf("%s(\"%s\"): cannot open %s for write", who, name, json_path.c_str());
    return;
  }
  const size_t json_written = std::fwrite(json.data(), 1, json.size(), sidecar);
  if (std::fclose(sidecar) != 0 || json_written != json.size()) {
    debug_printf("%s(\"%s\"): write failed for %s", who, name, json_path.c_str());
  }
}

// Only the innermost scope is put in front, with no separator added: with "enc." and then "dec."
// pushed, "out" becomes "dec.out". A scope therefore has to carry its own dot and any outer prefix
// it wants to keep.
std::string compose_name(const char* name) {
  const auto& scopes = state().scopes;
  return scopes.empty() ? std::string(name) : scopes.back() + name;
}

// Dimensions outermost first; the rank is the highest dimension whose size is not 1.
std::vector<int64_t> tensor_shape_outer_first(const ggml_tensor* t) {
  // ggml stores the innermost dimension first and pads with ones. ne {512, 100, 1, 1} has rank 2
  // and gives [100, 512]; a 1 between larger sizes is kept, so {8, 1, 3, 1} gives [3, 1, 8].
  int rank = 1;
  for (int d = GGML_MAX_DIMS - 1; d >= 1; --d) {
    if (t->ne[d] != 1) {
      rank = d + 1;
      break;
    }
  }
  std::vector<int64_t> shape;
  for (int d = rank - 1; d >= 0; --d) shape.push_back(t->ne[d]);
  return shape;
}

// What every layer-output tap and dump is named: "<prefix>.block.<layer>.out".
std::string block_output_name(const char* prefix, int64_t layer) {
  return std::string(prefix) + ".block." + std::to_string(layer) + ".out";
}

}  // namespace

void debug_printf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // Messages longer than the buffer are cut at 1023 characters.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::fprintf(stderr, "transcribe-debug: %s\n", buffer);
}

bool debug_dump_init() {
  // The variable is read once per process; later calls return the first result, and concurrent
  // first calls wait for it.
  std::call_once(g_init_once, [] {
    DumpState& s = state();
    s.initialised = true;
    const char* dir = env_str("TRANSCRIBE_DUMP_DIR");
    if (dir != nullptr) {
      s.dir = dir;
      s.on = true;
      std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
    }
  });
  return state().on;
}

bool debug_dump_enabled() {
  return state().initialised && state().on;
}

void debug_push_scope(const char* name) {
  // A null name pushes nothing, so a pop paired with it would take off the enclosing scope.
  if (debug_dump_enabled() && name != nullptr) state().scopes.emplace_back(name);
}

void debug_pop_scope() {
  if (debug_dump_enabled() && !state().scopes.empty()) state().scopes.pop_back();
}

void debug_keep_tensor(ggml_tensor* tensor) {
  if (!debug_dump_enabled()) return;
  // A view has no memory of its own, so its source needs the flag as well. The graph allocator
  // does not reuse the memory of flagged tensors, which is why this must happen before the graph
  // is allocated.
  for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) ggml_set_output(t);
}

ggml_tensor* debug_keep_named(ggml_tensor* tensor, const char* name) {
  // The name is set even with dumping off, so graph names do not depend on it.
  tensor_set_name(tensor, name);
  debug_keep_tensor(tensor);
  return tensor;
}

ggml_tensor* debug_keep_block_output(ggml_tensor* tensor, const char* prefix, int layer) {
  return debug_keep_named(tensor, block_output_name(prefix, layer).c_str());
}

void dump_tensor_if(const char* name, const ggml_tensor* tensor, const char* stage) {
  // Skips null quietly, where dump_tensor itself would print a message.
  if (tensor != nullptr) dump_tensor(name, tensor, stage);
}

void dump_block_output(const char* prefix, const char* stage, int layer, const ggml_tensor* tensor) {
  if (tensor == nullptr || !debug_dump_enabled()) return;
  // Prefix "enc", stage "encoder" and layer 3 give the name "enc.block.3.out" and the stage
  // "encoder.block3.out".
  const std::string stage_name = std::string(stage) + ".block" + std::to_string(layer) + ".out";
  dump_tensor(block_output_name(prefix, layer).c_str(), tensor, stage_name.c_str());
}

void dump_block_outputs(const char* prefix, const char* stage, const std::vector<ggml_tensor*>& blocks) {
  for (size_t i = 0; i < blocks.size(); ++i) dump_block_output(prefix, stage, static_cast<int>(i), blocks[i]);
}

void dump_block_outputs_in_one_stage(const char* prefix, const char* stage,
                                     const std::vector<ggml_tensor*>& blocks) {
  for (size_t i = 0; i < blocks.size(); ++i)
    dump_tensor(block_output_name(prefix, static_cast<int64_t>(i)).c_str(), blocks[i], stage);
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
  if (!debug_dump_enabled()) return;
  const char* shown = name != nullptr ? name : "(null)";
  if (tensor == nullptr) {
    debug_printf("dump_tensor(\"%s\"): null tensor", shown);
    return;
  }
  if (!safe_name(name)) {
    debug_printf("dump_tensor: rejecting unsafe name \"%s\"", shown);
    return;
  }
  if (tensor->type != GGML_TYPE_F32) {
    debug_printf("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
    return;
  }
  const size_t nbytes = ggml_nbytes(tensor);
  if (nbytes == 0) {
    debug_printf("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    return;
  }
  if (nbytes % sizeof(float) != 0) {
    debug_printf("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
    return;
  }
  if (tensor->buffer == nullptr) {
    debug_printf("dump_tensor(\"%s\"): tensor has no data", name);
    return;
  }
  std::vector<float> host;
  // The copy can be large; running out of memory costs this dump, not the run.
  try {
    host.resize(nbytes / sizeof(float));
  } catch (...) {
    debug_printf("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
    return;
  }
  // Goes through the backend because the data may sit in device memory that the host cannot
  // address.
  ggml_backend_tensor_get(tensor, host.data(), 0, nbytes);
  const std::string composed = compose_name(name);
  // The scope goes into the file name only; the sidecar keeps the bare name, while dump_host_f32
  // records the composed one in both.
  write_dump("dump_tensor", name, composed, name, stage, host.data(), static_cast<int64_t>(host.size()),
             tensor_shape_outer_first(tensor));
}

void dump_host_f32(const char* name, const float* data, int64_t count, const int64_t* shape, int32_t n_dims,
                   const char* stage) {
  if (!debug_dump_enabled()) return;
  const char* shown = name != nullptr ? name : "(null)";
  if (data == nullptr || count <= 0) {
    debug_printf("dump_host_f32(\"%s\"): null data or zero elements", shown);
    return;
  }
  if (!safe_name(name)) {
    debug_printf("dump_host_f32: rejecting unsafe name \"%s\"", shown);
    return;
  }
  if (shape == nullptr || n_dims <= 0) {
    debug_printf("dump_host_f32(\"%s\"): missing shape", name);
    return;
  }
  int64_t product = 1;
  for (int32_t d = 0; d < n_dims; ++d) {
    if (shape[d] < 1) {
      debug_printf("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, d,
                   static_cast<long long>(shape[d]));
      return;
    }
    // An overflow sets the product to -1, and the sign test then keeps it there while the
    // remaining dimensions are still checked. Since `count` is positive, -1 can never match it
    // below.
    if (product >= 0 && __builtin_mul_overflow(product, shape[d], &product)) product = -1;
  }
  if (product != count) {
    debug_printf("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name,
                 static_cast<long long>(product), static_cast<long long>(count));
    return;
  }
  const std::string composed = compose_name(name);
  write_dump("dump_host_f32", name, composed, composed, stage, data, count,
             std::vector<int64_t>(shape, shape + n_dims));
}

}  // namespace transcribe
