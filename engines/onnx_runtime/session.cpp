/*
 * Wraps the ONNX Runtime C API: sessions over one shared environment, tensors over the caller's
 * buffers, runs, and typed reads of model metadata. Creating a session also records its inputs and
 * outputs, by whose names engines later bind their values. Each run picks up the calling thread's
 * terminator, if there is one, and adds its duration to a process-wide counter. Failed statuses
 * are turned into text and released in one helper, and the integer and float list readers build on
 * the string reader and strict number parsers.
 */
#include "engines/onnx_runtime/session.h"

#include "engines/onnx_runtime/run_termination.h"

#include <cpu_provider_factory.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string_view>

#include "base/utf8.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/run_termination.h"

namespace parlen::onnx {

namespace {
// Read when a session is created, so a change affects later sessions only.
std::atomic<uint8_t> g_accelerator{0};
// Sum over the runs of all sessions and threads, including runs that failed.
std::atomic<uint64_t> g_run_nanoseconds{0};

// Takes an OrtStatus: null is success, otherwise its message (the status is released).
std::optional<std::string> take_status(OrtStatus* status) {
  if (!status) return std::nullopt;
  std::string message = ort_api()->GetErrorMessage(status);
  ort_api()->ReleaseStatus(status);
  return message;
}

// Returns from the enclosing function on failure, so use it only where everything acquired so far
// is held by a guard; anything else would leak. The do/while makes it one statement, usable under
// an unbraced if.
#define ORT_TRY(call)                                                    \
  do {                                                                   \
    if (auto failed_ = take_status(call)) return RuntimeError{*failed_}; \
  } while (0)

struct Env {
  OrtEnv* env = nullptr;
  std::string error;
};

// The static is initialised once, even when several threads make the first call together. A
// failure is kept too, so every later session creation reports the same error.
const Env& shared_env() {
  static const Env env = [] {
    Env e;
    const OrtApi* api = ort_api();
    // GetApi returns null when the loaded library is too old for the requested version.
    if (!api) {
      e.error = "ONNX Runtime does not offer C API version " + std::to_string(kOrtApiVersion);
      return e;
    }
    if (auto failed = take_status(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "parlen", &e.env)))
      e.error = *failed;
    return e;
  }();
  return env;
}

const char* element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return "bfloat16";
    default:
      return "unknown";
  }
}

// Gives text for the log, such as "float32[1,T,80]" for the dimensions 1, -1, 80 where the second
// is named T. It never fails: whatever cannot be read shortens the text. The caller keeps
// ownership of `info`.
std::string describe_type(OrtTypeInfo* info) {
  const OrtApi* api = ort_api();
  ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
  if (take_status(api->GetOnnxTypeFromTypeInfo(info, &onnx_type)) || onnx_type != ONNX_TYPE_TENSOR)
    return "non-tensor";
  // This view belongs to `info` and must not be released separately.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (take_status(api->CastTypeInfoToTensorInfo(info, &tensor)) || !tensor) return "non-tensor";
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t count = 0;
  if (take_status(api->GetTensorElementType(tensor, &element)) ||
      take_status(api->GetDimensionsCount(tensor, &count)))
    return "unknown";
  std::vector<int64_t> dims(count);
  std::vector<const char*> symbolic(count, nullptr);
  if (take_status(api->GetDimensions(tensor, dims.data(), count)) ||
      take_status(api->GetSymbolicDimensions(tensor, symbolic.data(), count)))
    return element_type_name(element);
  std::string text = std::string(element_type_name(element)) + "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ",";
    // A negative size marks a dimension that the model leaves open: its symbolic name is shown if
    // it has one, otherwise "dyn".
    if (dims[i] >= 0)
      text += std::to_string(dims[i]);
    else if (symbolic[i] && *symbolic[i])
      text += symbolic[i];
    else
      text += "dyn";
  }
  return text + "]";
}

using NameFn = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
using TypeFn = OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**);
using CountFn = OrtStatus* (*)(const OrtSession*, size_t*);

// The three function pointers let one loop serve both inputs and outputs. An entry whose name or
// type cannot be read is still added, with that field empty, so positions in the list match the
// model's own; if the count cannot be read, the list is empty.
std::vector<IoInfo> describe_io(OrtSession* session, CountFn count_fn, NameFn name_fn, TypeFn type_fn) {
  const OrtApi* api = ort_api();
  std::vector<IoInfo> out;
  OrtAllocator* allocator = nullptr;
  size_t count = 0;
  if (take_status(api->GetAllocatorWithDefaultOptions(&allocator)) || take_status(count_fn(session, &count)))
    return out;
  for (size_t i = 0; i < count; ++i) {
    IoInfo io;
    char* name = nullptr;
    if (!take_status(name_fn(session, i, allocator, &name)) && name) {
      // Copied first, because the runtime's string goes back to its allocator on the next line.
      io.name = name;
      (void)take_status(api->AllocatorFree(allocator, name));
    }
    OrtTypeInfo* info = nullptr;
    if (!take_status(type_fn(session, i, &info)) && info) {
      io.type = describe_type(info);
      api->ReleaseTypeInfo(info);
    }
    out.push_back(std::move(io));
  }
  return out;
}

// The tensor borrows `data` instead of copying it, so the buffer must stay alive and in place
// until the value is no longer used.
template <class T>
OnnxResult<ValuePtr, RuntimeError> make_tensor(std::span<T> data, std::span<const int64_t> shape,
                                               ONNXTensorElementDataType type) {
  const OrtApi* api = ort_api();
  if (!api) return RuntimeError{"ONNX Runtime API unavailable"};
  // The product of the dimensions must equal the buffer's length: a shape of 1, 50, 560 needs
  // 28000 elements. An empty shape is a scalar and needs one.
  int64_t elements = 1;
  for (int64_t d : shape) elements *= d;
  if (elements != static_cast<int64_t>(data.size()))
    return RuntimeError{"tensor shape does not match its buffer of " + std::to_string(data.size()) +
                        " elements"};
  OrtMemoryInfo* memory = nullptr;
  ORT_TRY(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  OrtValue* value = nullptr;
  // The status is held back instead of using ORT_TRY, so that the memory info is released on
  // failure as well.
  auto failed = take_status(api->CreateTensorWithDataAsOrtValue(memory, data.data(), data.size_bytes(),
                                                                shape.data(), shape.size(), type, &value));
  api->ReleaseMemoryInfo(memory);
  if (failed) return RuntimeError{*failed};
  return ValuePtr(value);
}

}  // namespace

// The table is looked up once and belongs to the runtime, so it is never released.
const OrtApi* ort_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  return api;
}

void set_onnx_accelerator(OnnxAccelerator accelerator) {
  g_accelerator.store(static_cast<uint8_t>(accelerator), std::memory_order_relaxed);
}
OnnxAccelerator onnx_accelerator() {
  return static_cast<OnnxAccelerator>(g_accelerator.load(std::memory_order_relaxed));
}

const char* onnx_accelerator_text(OnnxAccelerator accelerator) {
  // Indexed by the enum's numeric value, so the order must follow the enum; a value beyond the
  // table reads as "auto".
  static constexpr const char* kTexts[] = {"auto", "cpu", "cuda", "directml", "rocm"};
  const auto i = static_cast<size_t>(accelerator);
  return i < std::size(kTexts) ? kTexts[i] : "auto";
}

void ValueDeleter::operator()(OrtValue* v) const {
  if (v) ort_api()->ReleaseValue(v);
}

OnnxSession::~OnnxSession() {
  if (session_) ort_api()->ReleaseSession(session_);
}
// The source is left with a null session, so its destructor releases nothing.
OnnxSession::OnnxSession(OnnxSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}
OnnxSession& OnnxSession::operator=(OnnxSession&& other) noexcept {
  // Without this test, a self-move would release the session and then go on pointing at it.
  if (this != &other) {
    if (session_) ort_api()->ReleaseSession(session_);
    session_ = std::exchange(other.session_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

// Convenience form of run_into() that allocates the owners for the outputs.
OnnxResult<std::vector<ValuePtr>, RuntimeError> OnnxSession::run(std::span<const char* const> input_names,
                                                                 std::span<OrtValue* const> inputs,
                                                                 std::span<const char* const> output_names) {
  std::vector<ValuePtr> owned(output_names.size());
  if (auto failed = run_into(input_names, inputs, output_names, owned)) return *failed;
  return owned;
}

// Runs the graph into owners supplied by the caller. They are touched only on success, when each
// frees the value it held before; after an error they still hold their old contents.
std::optional<RuntimeError> OnnxSession::run_into(std::span<const char* const> input_names,
                                                  std::span<OrtValue* const> inputs,
                                                  std::span<const char* const> output_names,
                                                  std::span<ValuePtr> outputs) {
  if (outputs.size() != output_names.size())
    return RuntimeError{"one output value per output name is needed"};
  // Up to this many outputs are received on the stack; more (no engine asks that many) on the heap.
  constexpr size_t kStackOutputs = 64;
  // Null entries ask ONNX Runtime to allocate the outputs itself.
  OrtValue* stack[kStackOutputs] = {};
  std::vector<OrtValue*> heap(output_names.size() > kStackOutputs ? output_names.size() : 0, nullptr);
  OrtValue** received = heap.empty() ? stack : heap.data();
  // A terminator on this thread (a cancellable transcription) ends the run through its options.
  RunTerminator* terminator = current_run_terminator();
  OrtRunOptions* run_options = nullptr;
  if (terminator) {
    // Fails if the terminator has already been triggered, so no run starts after a cancel.
    auto acquired = terminator->acquire();
    if (!acquired.ok()) return acquired.error();
    run_options = acquired.value();
  }
  const auto start = std::chrono::steady_clock::now();
  // Null run options, as on a thread without a terminator, mean the runtime's defaults.
  OrtStatus* status = ort_api()->Run(session_, run_options, input_names.data(), inputs.data(), inputs.size(),
                                     output_names.data(), output_names.size(), received);
  g_run_nanoseconds.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now() - start)
                                                        .count()),
                              std::memory_order_relaxed);
  if (terminator) {
    // Done before the status is examined, so every path below has already given the options back.
    terminator->release(run_options);
    // ONNX Runtime's own words for it vary by version; the terminator's tell what happened.
    if (status && terminator->terminated()) {
      // Any failure is reported as a termination once the terminator is set. A run that completed
      // before the flag took effect has a null status and still delivers its outputs.
      ort_api()->ReleaseStatus(status);
      for (size_t i = 0; i < outputs.size(); ++i)
        if (received[i]) ort_api()->ReleaseValue(received[i]);
      return RuntimeError{kRunTerminatedText};
    }
  }
  if (auto failed = take_status(status)) return RuntimeError{*failed};
  // Ownership passes to the caller's pointers here.
  for (size_t i = 0; i < outputs.size(); ++i) outputs[i].reset(received[i]);
  return std::nullopt;
}

SessionOptions engine_session_options(std::optional<int> intra_op_threads) {
  SessionOptions options;
  options.intra_op_threads = intra_op_threads;
  // The pools' threads sleep as soon as their share of a run is done: spinning, a GigaAM run over
  // 30 s took longer (1.54 s against 1.32 s on 15 cores) for twice the CPU, and the loaded engine
  // went on spinning after it (docs/benchmarks.md).
  options.allow_spinning = false;
  return options;
}

OnnxResult<OnnxSession, RuntimeError> create_onnx_session(const std::filesystem::path& model_path,
                                                          std::optional<int> intra_op_threads) {
  return create_onnx_session(model_path, engine_session_options(intra_op_threads));
}

// Applies the options, creates the session, then records and logs what the model takes and gives.
// The descriptions are filled in before the session is handed out, as engines read them to bind
// values.
OnnxResult<OnnxSession, RuntimeError> create_onnx_session(const std::filesystem::path& model_path,
                                                          const SessionOptions& wanted) {
  const Env& env = shared_env();
  if (!env.env) return RuntimeError{env.error};
  const OrtApi* api = ort_api();
  OrtSessionOptions* options = nullptr;
  ORT_TRY(api->CreateSessionOptions(&options));
  // Frees the options on each early return below and after success; the session does not need them
  // once created.
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options_guard(
      options, [](OrtSessionOptions* o) { ort_api()->ReleaseSessionOptions(o); });
  ORT_TRY(api->SetSessionGraphOptimizationLevel(options, wanted.optimization));
  // An absent, zero or negative count leaves the choice to ONNX Runtime.
  if (wanted.intra_op_threads && *wanted.intra_op_threads > 0)
    ORT_TRY(api->SetIntraOpNumThreads(options, *wanted.intra_op_threads));
  ORT_TRY(api->SetSessionExecutionMode(options, wanted.execution));
  if (!wanted.allow_spinning) {
    // Spinning is set separately for the threads within an operator and for those between
    // operators, so both entries are needed.
    ORT_TRY(api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"));
    ORT_TRY(api->AddSessionConfigEntry(options, "session.inter_op.allow_spinning", "0"));
  }
  const OnnxAccelerator accelerator = onnx_accelerator();
  // Indexed like the text table above. The null entries, for auto and cpu, give no warning; the
  // others warn, and creation then continues on the CPU.
  static constexpr const char* kUnsupported[] = {nullptr, nullptr, "CUDA", "DirectML", "ROCm"};
  const auto index = static_cast<size_t>(accelerator);
  if (index < std::size(kUnsupported) && kUnsupported[index])
    log(LogLevel::Warn, kSessionTarget,
        std::string(kUnsupported[index]) +
            " acceleration was requested but support for it is not built into this program; using the CPU");
  // The arena would keep freed memory for reuse. The 0 passed to the CPU provider on the next line
  // turns it off there as well.
  ORT_TRY(api->DisableCpuMemArena(options));
  ORT_TRY(OrtSessionOptionsAppendExecutionProvider_CPU(options, 0));
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec))
    return RuntimeError{"File at `" + model_path.string() + "` does not exist"};
  OrtSession* raw = nullptr;
  // c_str() has the platform's native character type, which is what ONNX Runtime expects for
  // paths: wide on Windows, char elsewhere.
  ORT_TRY(api->CreateSession(env.env, model_path.c_str(), options, &raw));
  // Takes ownership at once, so the raw pointer needs no release of its own below.
  OnnxSession session(raw);
  session.inputs_ =
      describe_io(raw, api->SessionGetInputCount, api->SessionGetInputName, api->SessionGetInputTypeInfo);
  session.outputs_ =
      describe_io(raw, api->SessionGetOutputCount, api->SessionGetOutputName, api->SessionGetOutputTypeInfo);
  for (const auto& io : session.inputs_)
    log(LogLevel::Info, kSessionTarget, "Model input: name=" + io.name + ", type=" + io.type);
  for (const auto& io : session.outputs_)
    log(LogLevel::Info, kSessionTarget, "Model output: name=" + io.name + ", type=" + io.type);
  return session;
}

// The counter is never reset, so time a stretch of work by the difference of two readings; runs on
// other threads in between count too.
uint64_t onnx_run_nanoseconds() {
  return g_run_nanoseconds.load(std::memory_order_relaxed);
}

std::vector<std::string> collect_input_names(const OnnxSession& session) {
  std::vector<std::string> names;
  for (const auto& io : session.inputs()) names.push_back(io.name);
  return names;
}

OnnxResult<ValuePtr, RuntimeError> tensor_f32(std::span<float> data, std::span<const int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
OnnxResult<ValuePtr, RuntimeError> tensor_i64(std::span<int64_t> data, std::span<const int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}
OnnxResult<ValuePtr, RuntimeError> tensor_i32(std::span<int32_t> data, std::span<const int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
}
OnnxResult<ValuePtr, RuntimeError> tensor_bool(std::span<bool> data, std::span<const int64_t> shape) {
  return make_tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
}

// The returned span points into the tensor's own memory, so it is valid only while `value` lives.
OnnxResult<std::span<const float>, RuntimeError> read_f32(OrtValue* value) {
  const OrtApi* api = ort_api();
  OrtTensorTypeAndShapeInfo* info = nullptr;
  ORT_TRY(api->GetTensorTypeAndShape(value, &info));
  size_t count = 0;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  // Both queries finish before the error check, so that `info` is released whichever of them
  // fails.
  auto failed = take_status(api->GetTensorShapeElementCount(info, &count));
  if (!failed) failed = take_status(api->GetTensorElementType(info, &type));
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (failed) return RuntimeError{*failed};
  // Other element types, such as float16, are refused, because the cast below would misread their
  // bytes.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return RuntimeError{"output is not a float32 tensor"};
  void* data = nullptr;
  ORT_TRY(api->GetTensorMutableData(value, &data));
  return std::span<const float>(static_cast<const float*>(data), count);
}

// Only a failure to get the metadata object is an error. A failed lookup, an absent key, an empty
// value and one that is not valid UTF-8 all come back as no value, so callers apply their
// fallbacks to each of them.
OnnxResult<std::optional<std::string>, RuntimeError> read_metadata_string(const OnnxSession& session,
                                                                          const std::string& key) {
  const OrtApi* api = ort_api();
  OrtModelMetadata* metadata = nullptr;
  ORT_TRY(api->SessionGetModelMetadata(session.raw(), &metadata));
  OrtAllocator* allocator = nullptr;
  std::optional<std::string> value;
  char* raw = nullptr;
  if (!take_status(api->GetAllocatorWithDefaultOptions(&allocator)) &&
      !take_status(api->ModelMetadataLookupCustomMetadataMap(metadata, allocator, key.c_str(), &raw)) &&
      raw) {
    // Copied before the allocator takes the runtime's string back.
    std::string text(raw);
    (void)take_status(api->AllocatorFree(allocator, raw));
    if (!text.empty() && is_valid_utf8(text)) value = std::move(text);
  }
  api->ReleaseModelMetadata(metadata);
  return value;
}

// Strict decimal parsing: an optional sign and then digits only, so surrounding white space or a
// value such as "7.0" is an error.
OnnxResult<int32_t, std::string> parse_i32(const std::string& text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::string("invalid digit found in string");
  }
  // The 64-bit total is checked after each digit, so it stays far from overflowing however long
  // the text is. "-2147483648" passes because its negated total equals INT32_MIN, while the same
  // digits without the sign are too large.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::string("invalid digit found in string");
    value = value * 10 + (text[i] - '0');
    if (!negative && value > INT32_MAX) return std::string("number too large to fit in target type");
    if (negative && -value < INT32_MIN) return std::string("number too small to fit in target type");
  }
  return static_cast<int32_t>(negative ? -value : value);
}

OnnxResult<float, std::string> parse_f32(const std::string& text) {
  if (text.empty()) return std::string("cannot parse float from empty string");
  // Decimal or exponent notation, "inf", "infinity" and "nan" in any case, with an optional
  // sign; not hexadecimal, not "nan(...)". Read without the C locale's help, which under a
  // comma-decimal locale would stop at the point.
  if (text.find_first_of("xX(") != std::string::npos) return std::string("invalid float literal");
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a leading minus but not a plus, so the plus is skipped by hand. The second
  // sign is tested because "+-1" would otherwise read as -1.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return std::string("invalid float literal");
  }
  float value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // Text left over after the number, as in "1.5s", makes the whole literal invalid.
  if (end != last) return std::string("invalid float literal");
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range: the nearest, infinity or zero, as the decimal rounds to.
    double wide = 0;
    // Read again in double precision: "1e-50" is too small for a float but not for a double, and
    // the cast below then turns it into zero.
    const auto [wide_end, wide_ec] = std::from_chars(first, last, wide, std::chars_format::general);
    if (wide_end != last) return std::string("invalid float literal");
    if (wide_ec == std::errc::result_out_of_range) {
      // Beyond the double range too: its exponent tells which way.
      const size_t e = std::string_view(first, static_cast<size_t>(last - first)).find_first_of("eE");
      // "1e-400" becomes zero and "1e400" infinity; the next lines put the sign back, so "-1e400"
      // gives minus infinity.
      const bool tiny = e != std::string_view::npos && first[e + 1] == '-';
      wide = tiny ? 0.0 : HUGE_VAL;
      if (*first == '-') wide = -wide;
    }
    return static_cast<float>(wide);
  }
  if (ec != std::errc()) return std::string("invalid float literal");
  return value;
}

// The fallback serves only keys without a usable string. Text that does not parse is a
// configuration error even when a fallback was given, and an empty fallback lets the caller detect
// an absent key.
OnnxResult<std::optional<int32_t>> read_metadata_int(const OnnxSession& session, const std::string& key,
                                                     std::optional<int32_t> fallback) {
  auto text = read_metadata_string(session, key);
  if (!text.ok())
    return OnnxEngineError::config("failed to read metadata '" + key + "': " + text.error().message);
  if (!text.value()) return fallback;
  auto parsed = parse_i32(*text.value());
  if (!parsed.ok()) return OnnxEngineError::config("failed to parse '" + key + "': " + parsed.error());
  return std::optional<int32_t>(parsed.value());
}

OnnxResult<std::optional<std::vector<float>>> read_metadata_floats(const OnnxSession& session,
                                                                   const std::string& key) {
  auto text = read_metadata_string(session, key);
  if (!text.ok())
    return OnnxEngineError::config("failed to read metadata '" + key + "': " + text.error().message);
  if (!text.value()) return std::optional<std::vector<float>>();
  std::vector<float> values;
  const std::string& s = *text.value();
  size_t start = 0;
  // Splits at commas, so "0.5, -1.25" gives two values; each piece is trimmed because parse_f32
  // rejects white space. An empty piece, as after a trailing comma, fails the whole list.
  while (true) {
    const size_t comma = s.find(',', start);
    const std::string piece =
        trim_unicode(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    auto parsed = parse_f32(piece);
    if (!parsed.ok())
      return OnnxEngineError::config("failed to parse floats in '" + key + "': " + parsed.error());
    values.push_back(parsed.value());
    // With no further comma, the piece just parsed was the last.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::optional<std::vector<float>>(std::move(values));
}

}  // namespace parlen::onnx
