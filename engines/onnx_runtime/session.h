#pragma once
// ONNX Runtime sessions as every engine (and the voice-activity model) uses them: one
// process-wide environment, sessions with fixed options on the CPU provider, tensors over
// caller buffers, runs by name, and the model's custom metadata.
//
// Threads: the environment is created once, on first use, by whichever thread gets there
// first. A session is used by one thread at a time (its owner serialises calls).

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/onnx_runtime/onnx_error.h"

namespace parlen::onnx {

// The C API version this program is written against.
inline constexpr uint32_t kOrtApiVersion = 24;

// The API table of version 24, or null when the loaded runtime does not offer it.
const OrtApi* ort_api();

enum class OnnxAccelerator : uint8_t { Auto = 0, Cpu = 1, Cuda = 2, DirectMl = 3, Rocm = 4 };
void set_onnx_accelerator(OnnxAccelerator accelerator);
OnnxAccelerator onnx_accelerator();
const char* onnx_accelerator_text(OnnxAccelerator accelerator);

struct ValueDeleter {
  void operator()(OrtValue* v) const;
};
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

struct IoInfo {
  std::string name;
  std::string type;  // element type and dimensions, e.g. "float32[1,dyn]"
};

// How a session computes on the CPU.
struct SessionOptions {
  // Threads of the intra-op pool; none or 0 leaves the runtime's default (one per core).
  std::optional<int> intra_op_threads;
  // ORT_PARALLEL adds an inter-op pool beside the intra-op one; ORT_SEQUENTIAL runs the graph's
  // nodes one after another on the intra-op pool.
  ExecutionMode execution = ORT_PARALLEL;
  // Whether the pools' threads spin for work after their share of a run, rather than sleep.
  bool allow_spinning = true;
  GraphOptimizationLevel optimization = ORT_ENABLE_LAYOUT;
};

// The options every speech engine's session is built with: level 3, parallel execution, the
// runtime's thread pools without spinning, the intra-op count when given and non-zero.
SessionOptions engine_session_options(std::optional<int> intra_op_threads = std::nullopt);

class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(OnnxSession&& other) noexcept;
  OnnxSession& operator=(OnnxSession&& other) noexcept;
  OnnxSession(const OnnxSession&) = delete;

  OrtSession* raw() const { return session_; }
  const std::vector<IoInfo>& inputs() const { return inputs_; }
  const std::vector<IoInfo>& outputs() const { return outputs_; }

  // Runs with named inputs; returns the named outputs in the order asked.
  OnnxResult<std::vector<ValuePtr>, RuntimeError> run(std::span<const char* const> input_names,
                                                      std::span<OrtValue* const> inputs,
                                                      std::span<const char* const> output_names);
  // The same into the caller's `outputs` (one per output name, replaced on success), for loops
  // that run a session hundreds of times and allocate nothing of their own per run.
  std::optional<RuntimeError> run_into(std::span<const char* const> input_names,
                                       std::span<OrtValue* const> inputs,
                                       std::span<const char* const> output_names,
                                       std::span<ValuePtr> outputs);

 private:
  friend OnnxResult<OnnxSession, RuntimeError> create_onnx_session(const std::filesystem::path&,
                                                                   const SessionOptions&);
  explicit OnnxSession(OrtSession* session) : session_(session) {}
  OrtSession* session_ = nullptr;
  std::vector<IoInfo> inputs_, outputs_;
};

// Builds a session with `options` on the CPU provider with its memory arena off.
OnnxResult<OnnxSession, RuntimeError> create_onnx_session(const std::filesystem::path& model_path,
                                                          const SessionOptions& options);
// An engine's session: engine_session_options(intra_op_threads).
OnnxResult<OnnxSession, RuntimeError> create_onnx_session(const std::filesystem::path& model_path,
                                                          std::optional<int> intra_op_threads = std::nullopt);

std::vector<std::string> collect_input_names(const OnnxSession& session);

// Wall time spent inside ONNX Runtime's Run, summed over every session and thread of the
// process since start; benchmarks read it to tell engine overhead from model compute.
uint64_t onnx_run_nanoseconds();
inline std::string default_audio_name() {
  return "audio";
}

// Tensors over caller-owned buffers: the buffer must outlive the value.
OnnxResult<ValuePtr, RuntimeError> tensor_f32(std::span<float> data, std::span<const int64_t> shape);
OnnxResult<ValuePtr, RuntimeError> tensor_i64(std::span<int64_t> data, std::span<const int64_t> shape);
OnnxResult<ValuePtr, RuntimeError> tensor_i32(std::span<int32_t> data, std::span<const int64_t> shape);
OnnxResult<ValuePtr, RuntimeError> tensor_bool(std::span<bool> data, std::span<const int64_t> shape);
// A float output's data and element count.
OnnxResult<std::span<const float>, RuntimeError> read_f32(OrtValue* value);

// Custom metadata: an absent key, a failed lookup, invalid UTF-8 and an empty value are all absent.
OnnxResult<std::optional<std::string>, RuntimeError> read_metadata_string(const OnnxSession& session,
                                                                          const std::string& key);
OnnxResult<std::optional<int32_t>> read_metadata_int(const OnnxSession& session, const std::string& key,
                                                     std::optional<int32_t> fallback);
OnnxResult<std::optional<std::vector<float>>> read_metadata_floats(const OnnxSession& session,
                                                                   const std::string& key);

// Parsers behind the metadata readers, with the texts their errors carry.
OnnxResult<int32_t, std::string> parse_i32(const std::string& text);
OnnxResult<float, std::string> parse_f32(const std::string& text);

}  // namespace parlen::onnx
