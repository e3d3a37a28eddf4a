/*
 * Turns engine calls into ONNX Runtime sessions and back. Named inputs go through run_session into
 * a SessionOutputs set, and callers then look up, take or read values from that set by name.
 * Readers check presence, tensor kind, element type and, when asked, rank before they expose a
 * span over the runtime's own buffer, so a view lasts only as long as the OrtValue behind it.
 * Runtime failures come back as inference errors carrying the runtime's text, except in
 * declared_input_shape, which reports them as an absent shape.
 */
#include "engines/onnx_runtime/tensor_io.h"

#include <algorithm>

namespace parlen::onnx {

namespace {

// Takes ownership of a status; null means success and gives nullopt. The message is copied into a
// string before the release because its characters belong to the status.
std::optional<std::string> take_status(OrtStatus* status) {
  if (!status) return std::nullopt;
  std::string message = ort_api()->GetErrorMessage(status);
  ort_api()->ReleaseStatus(status);
  return message;
}

OnnxResult<ValuePtr> as_engine_result(OnnxResult<ValuePtr, RuntimeError> made) {
  if (!made.ok()) return OnnxEngineError::inference(made.error().message);
  return std::move(made).value();
}

// Shared body of the float and int64 readers. The checks run in order from presence to element
// type to rank, and the cast to T at the end relies on the type check having passed.
template <class View, class T>
OnnxResult<View> read_output(const OrtValue* value, std::string_view name, std::optional<size_t> rank,
                             ONNXTensorElementDataType wanted, const char* type_name) {
  if (!value) return OnnxEngineError::inference("Missing output: " + std::string(name));
  auto info = tensor_type_and_shape(value, name);
  if (!info.ok()) return info.error();
  auto& [type, shape] = info.value();
  if (type != wanted)
    return OnnxEngineError::inference("output " + std::string(name) + " is not a " + type_name + " tensor");
  if (rank && shape.size() != *rank)
    return OnnxEngineError::inference("output " + std::string(name) + " has shape " + shape_text(shape) +
                                      ", expected " + std::to_string(*rank) + " dimensions");
  // Starting from 1 gives a rank-0 scalar its single element. Shape [2, 3, 4] gives 24, and a zero
  // dimension makes the whole count 0.
  size_t count = 1;
  for (int64_t d : shape) count *= static_cast<size_t>(std::max<int64_t>(d, 0));
  void* data = nullptr;
  // The C API wants a mutable value even for reading, hence the const_cast; the data is only
  // handed on as const.
  if (auto failed = take_status(ort_api()->GetTensorMutableData(const_cast<OrtValue*>(value), &data)))
    return OnnxEngineError::inference(*failed);
  // An empty tensor yields a null, zero-length span, whatever pointer the runtime reported for it.
  if (count == 0) data = nullptr;
  return View{std::move(shape), std::span<const T>(static_cast<const T*>(data), count)};
}

const IoInfo* find_io(const std::vector<IoInfo>& list, std::string_view name) {
  for (const auto& io : list)
    if (io.name == name) return &io;
  return nullptr;
}

}  // namespace

// The pointer is borrowed: the set keeps ownership, and an output already moved out by take reads
// as null.
OrtValue* SessionOutputs::get(std::string_view name) const {
  for (const auto& [n, v] : values_)
    if (n == name) return v.get();
  return nullptr;
}

// The entry stays in the list with a null value, so a second take of the same name returns null as
// if the output were absent.
ValuePtr SessionOutputs::take(std::string_view name) {
  for (auto& [n, v] : values_)
    if (n == name) return std::move(v);
  return nullptr;
}

OnnxResult<OnnxSession> open_engine_session(const std::filesystem::path& model_path,
                                            std::optional<int> intra_op_threads) {
  auto session = create_onnx_session(model_path, intra_op_threads);
  if (!session.ok()) return OnnxEngineError::inference(session.error().message);
  return std::move(session).value();
}

OnnxResult<ValuePtr> take_output(SessionOutputs& outputs, std::string_view name, const std::string& missing) {
  ValuePtr value = outputs.take(name);
  if (!value) return OnnxEngineError::inference(missing);
  return value;
}

// Success is always true; absence is reported through the error, never as false.
OnnxResult<bool> require_outputs(const SessionOutputs& outputs, std::span<const std::string_view> names) {
  for (const auto name : names)
    if (!outputs.get(name)) return OnnxEngineError::inference("Missing output: " + std::string(name));
  return true;
}

OnnxResult<SessionOutputs> run_session(OnnxSession& session, std::span<const NamedInput> inputs,
                                       std::span<const std::string_view> wanted) {
  std::vector<const char*> input_names;
  std::vector<OrtValue*> input_values;
  // The char pointers borrow from the caller's NamedInput strings, which therefore have to stay in
  // place until the run returns.
  for (const auto& input : inputs) {
    input_names.push_back(input.name.c_str());
    input_values.push_back(input.value);
  }
  std::vector<const char*> output_names;
  // Names are collected in the model's declared order, not that of `wanted`. A wanted name the
  // model lacks is skipped here without an error and shows up later as a null lookup.
  for (const auto& io : session.outputs())
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), io.name) != wanted.end())
      output_names.push_back(io.name.c_str());
  auto run = session.run(input_names, input_values, output_names);
  if (!run.ok()) return OnnxEngineError::inference(run.error().message);
  SessionOutputs outputs;
  // Results come back in the order the names were asked, so index i pairs each name with its
  // value.
  for (size_t i = 0; i < output_names.size(); ++i)
    outputs.values_.emplace_back(output_names[i], std::move(run.value()[i]));
  return outputs;
}

OnnxResult<std::pair<ONNXTensorElementDataType, std::vector<int64_t>>> tensor_type_and_shape(
    const OrtValue* value, std::string_view name) {
  const OrtApi* api = ort_api();
  int is_tensor = 0;
  if (auto failed = take_status(api->IsTensor(value, &is_tensor))) return OnnxEngineError::inference(*failed);
  if (!is_tensor) return OnnxEngineError::inference("output " + std::string(name) + " is not a tensor");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto failed = take_status(api->GetTensorTypeAndShape(value, &info)))
    return OnnxEngineError::inference(*failed);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t rank = 0;
  // From here a failure is remembered rather than returned, so that `info` is released on every
  // path; each later call is skipped once one has failed.
  std::optional<std::string> failed = take_status(api->GetTensorElementType(info, &type));
  if (!failed) failed = take_status(api->GetDimensionsCount(info, &rank));
  std::vector<int64_t> shape(rank);
  if (!failed) failed = take_status(api->GetDimensions(info, shape.data(), rank));
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (failed) return OnnxEngineError::inference(*failed);
  return std::make_pair(type, std::move(shape));
}

OnnxResult<FloatView> read_float_output(const OrtValue* value, std::string_view name,
                                        std::optional<size_t> rank) {
  return read_output<FloatView, float>(value, name, rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, "float32");
}

OnnxResult<Int64View> read_int64_output(const OrtValue* value, std::string_view name,
                                        std::optional<size_t> rank) {
  return read_output<Int64View, int64_t>(value, name, rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, "int64");
}

// The returned span points into the tensor's buffer, so `value` must outlive it.
OnnxResult<std::span<const float>> read_last_position_scores(const OrtValue* value, std::string_view name) {
  auto scores = read_float_output(value, name, 3);
  if (!scores.ok()) return scores.error();
  const int64_t positions = scores->shape[1], vocabulary = scores->shape[2];
  // With zero positions the offset below would be negative and wrap to a huge size_t, so empty
  // axes are refused first.
  if (scores->shape[0] < 1 || positions < 1 || vocabulary < 1)
    return OnnxEngineError::inference("output " + std::string(name) + " has shape " +
                                      shape_text(scores->shape) +
                                      ", expected at least one position of scores");
  // Rows are contiguous, so the first batch row's last position starts at (positions - 1) *
  // vocabulary: shape [1, 4, 1000] gives offset 3000 and length 1000.
  return scores->data.subspan(static_cast<size_t>((positions - 1) * vocabulary),
                              static_cast<size_t>(vocabulary));
}

OnnxResult<ValuePtr> input_f32(std::span<float> data, std::span<const int64_t> shape) {
  return as_engine_result(tensor_f32(data, shape));
}
OnnxResult<ValuePtr> input_i64(std::span<int64_t> data, std::span<const int64_t> shape) {
  return as_engine_result(tensor_i64(data, shape));
}
OnnxResult<ValuePtr> input_i32(std::span<int32_t> data, std::span<const int64_t> shape) {
  return as_engine_result(tensor_i32(data, shape));
}
OnnxResult<ValuePtr> input_bool(std::span<bool> data, std::span<const int64_t> shape) {
  return as_engine_result(tensor_bool(data, shape));
}

std::optional<std::vector<int64_t>> declared_input_shape(const OnnxSession& session, std::string_view name) {
  const OrtApi* api = ort_api();
  size_t count = 0;
  if (take_status(api->SessionGetInputCount(session.raw(), &count))) return std::nullopt;
  // The same index addresses both the cached inputs and the runtime's list, so the two must be in
  // the same order; the loop stops at the shorter one.
  for (size_t i = 0; i < count && i < session.inputs().size(); ++i) {
    if (session.inputs()[i].name != name) continue;
    OrtTypeInfo* info = nullptr;
    if (take_status(api->SessionGetInputTypeInfo(session.raw(), i, &info)) || !info) return std::nullopt;
    std::optional<std::vector<int64_t>> shape;
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
    size_t rank = 0;
    // Each call depends on the one before, so the chain stops at the first failure and leaves
    // `shape` absent. `tensor` is a view into `info` and is not released on its own, which is why
    // the dimensions are copied out before ReleaseTypeInfo.
    if (!take_status(api->GetOnnxTypeFromTypeInfo(info, &onnx_type)) && onnx_type == ONNX_TYPE_TENSOR &&
        !take_status(api->CastTypeInfoToTensorInfo(info, &tensor)) && tensor &&
        !take_status(api->GetDimensionsCount(tensor, &rank))) {
      std::vector<int64_t> dims(rank);
      if (!take_status(api->GetDimensions(tensor, dims.data(), rank))) shape = std::move(dims);
    }
    api->ReleaseTypeInfo(info);
    return shape;
  }
  return std::nullopt;
}

bool declares_input(const OnnxSession& session, std::string_view name) {
  return find_io(session.inputs(), name) != nullptr;
}
bool declares_output(const OnnxSession& session, std::string_view name) {
  return find_io(session.outputs(), name) != nullptr;
}

// An empty shape gives "[]", and a dynamic dimension prints as its raw value, as in "[1, 80, -1]".
std::string shape_text(std::span<const int64_t> shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace parlen::onnx
