#pragma once
// Engine-side runs: inputs by name, outputs asked for only when the model declares them,
// and outputs read only after their presence, element type and shape have been checked, so
// a model that does not keep its contract fails with an inference error, never a bad read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/onnx_runtime/onnx_error.h"
#include "engines/onnx_runtime/session.h"

namespace parlen::onnx {

struct NamedInput {
  std::string name;
  OrtValue* value = nullptr;
};

// The outputs of one run, by name.
class SessionOutputs {
 public:
  // Null when the model does not declare that output.
  OrtValue* get(std::string_view name) const;
  // The output moved out of the set (null when absent).
  ValuePtr take(std::string_view name);

 private:
  friend OnnxResult<SessionOutputs> run_session(OnnxSession&, std::span<const NamedInput>,
                                                std::span<const std::string_view>);
  std::vector<std::pair<std::string, ValuePtr>> values_;
};

// A session for an engine: the runtime's failure to load it becomes the engine's inference error.
OnnxResult<OnnxSession> open_engine_session(const std::filesystem::path& model_path,
                                            std::optional<int> intra_op_threads = std::nullopt);

// The output moved out of the set; an inference error with the text `missing` when absent.
OnnxResult<ValuePtr> take_output(SessionOutputs& outputs, std::string_view name, const std::string& missing);
// "Missing output: <name>" for the first of `names` absent from the set.
OnnxResult<bool> require_outputs(const SessionOutputs& outputs, std::span<const std::string_view> names);

// Runs the session; asks for each name of `wanted` that the session declares (every declared
// output when `wanted` is empty). A runtime error becomes an inference error with its text.
OnnxResult<SessionOutputs> run_session(OnnxSession& session, std::span<const NamedInput> inputs,
                                       std::span<const std::string_view> wanted = {});

// Runs the session as run_session does and moves every one of the `wanted` outputs out of what
// it gave, in their order; the first one absent is an inference error with the text
// `missing(name)`.
template <size_t N>
OnnxResult<std::array<ValuePtr, N>> run_for_outputs(OnnxSession& session, std::span<const NamedInput> inputs,
                                                    const std::string_view (&wanted)[N],
                                                    std::string (*missing)(std::string_view)) {
  auto outputs = run_session(session, inputs, wanted);
  if (!outputs.ok()) return outputs.error();
  std::array<ValuePtr, N> taken;
  for (size_t i = 0; i < N; ++i) {
    auto value = take_output(*outputs, wanted[i], missing(wanted[i]));
    if (!value.ok()) return value.error();
    taken[i] = std::move(value).value();
  }
  return taken;
}

// A float32 output's shape and values (row-major, as ONNX Runtime always stores them).
struct FloatView {
  std::vector<int64_t> shape;
  std::span<const float> data;
};
struct Int64View {
  std::vector<int64_t> shape;
  std::span<const int64_t> data;
};

// Element type and shape of a tensor value, or the runtime's error.
OnnxResult<std::pair<ONNXTensorElementDataType, std::vector<int64_t>>> tensor_type_and_shape(
    const OrtValue* value, std::string_view name);

// The value as float32 (int64) of `rank` dimensions when given; any mismatch is an inference
// error naming the output.
OnnxResult<FloatView> read_float_output(const OrtValue* value, std::string_view name,
                                        std::optional<size_t> rank = std::nullopt);
OnnxResult<Int64View> read_int64_output(const OrtValue* value, std::string_view name,
                                        std::optional<size_t> rank = std::nullopt);

// The scores of the last position of a [batch, positions, vocabulary] output (the first batch
// row), as autoregressive decoders read their next-token logits; an empty axis is an inference
// error naming the output's shape.
OnnxResult<std::span<const float>> read_last_position_scores(const OrtValue* value, std::string_view name);

// Input tensors over caller buffers (which must outlive the value); errors as inference errors.
OnnxResult<ValuePtr> input_f32(std::span<float> data, std::span<const int64_t> shape);
OnnxResult<ValuePtr> input_i64(std::span<int64_t> data, std::span<const int64_t> shape);
OnnxResult<ValuePtr> input_i32(std::span<int32_t> data, std::span<const int64_t> shape);
OnnxResult<ValuePtr> input_bool(std::span<bool> data, std::span<const int64_t> shape);

// The declared dimensions of a session input (-1 for a dynamic one); absent when the session
// has no such input or it is not a tensor.
std::optional<std::vector<int64_t>> declared_input_shape(const OnnxSession& session, std::string_view name);
bool declares_input(const OnnxSession& session, std::string_view name);
bool declares_output(const OnnxSession& session, std::string_view name);

// "[1, 2, 3]", as shapes appear in log lines.
std::string shape_text(std::span<const int64_t> shape);

}  // namespace parlen::onnx
