/*
 * Reads what a streaming model directory provides before audio is decoded: numeric settings from
 * JSON, the token table from a packed byte string, and an ONNX session for a named component. The
 * three entry points share no mutable state and need no order among themselves. Unusable settings
 * or a component without a model file come back as errors, while the token parser reports none and
 * returns the entries it could read whole.
 */
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "engines/onnx/moonshine_streaming/moonshine_streaming_engine.h"
#include "engines/onnx_runtime/model_files.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/tensor_io.h"

namespace parlen::onnx {

namespace {

constexpr std::string_view kTarget = "parlen_engines::onnx::moonshine_streaming";
constexpr uint64_t kDefaultMaxSeqLen = 448;

// A float such as 3.0 reads as 0, and so does a string. The contains check must come before the
// lookup, because operator[] on a const JSON object is undefined for an absent key. Values above
// INT64_MAX also become 0, so each result fits a signed 64-bit integer.
uint64_t read_size(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object() || !doc.contains(key)) return 0;
  const auto& value = doc[key];
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? 0 : v;
  }
  if (value.is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(value.get<int64_t>(), 0));
  return 0;
}

}  // namespace

OnnxResult<MoonshineStreamingConfig> load_streaming_config(const std::filesystem::path& path) {
  auto text = read_model_file(path);
  if (!text.ok()) return text.error();
  if (!is_valid_utf8(*text))
    return OnnxEngineError::io(std::make_error_code(std::errc::illegal_byte_sequence));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return OnnxEngineError::config(e.what());
  }
  MoonshineStreamingConfig c;
  c.max_seq_len = read_size(doc, "max_seq_len");
  if (c.max_seq_len == 0) c.max_seq_len = kDefaultMaxSeqLen;
  c.encoder_dim = read_size(doc, "encoder_dim");
  c.decoder_dim = read_size(doc, "decoder_dim");
  c.depth = read_size(doc, "depth");
  c.nheads = read_size(doc, "nheads");
  c.head_dim = read_size(doc, "head_dim");
  c.vocab_size = read_size(doc, "vocab_size");
  c.bos_id = read_size(doc, "bos_id");
  c.eos_id = read_size(doc, "eos_id");
  c.frame_len = read_size(doc, "frame_len");
  c.total_lookahead = read_size(doc, "total_lookahead");
  c.d_model_frontend = read_size(doc, "d_model_frontend");
  c.c1 = read_size(doc, "c1");
  c.c2 = read_size(doc, "c2");
  // A document that is not an object reads as all zeros and is rejected here. The other fields may
  // stay 0 and still load.
  if (c.depth == 0 || c.decoder_dim == 0 || c.vocab_size == 0)
    return OnnxEngineError::config(
        "Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0");
  return c;
}

std::vector<std::string> parse_streaming_tokenizer(std::string_view data) {
  std::vector<std::string> tokens;
  size_t at = 0;
  while (at < data.size()) {
    const auto first = static_cast<uint8_t>(data[at]);
    // First byte 130 followed by 2 gives 2 * 128 + 2 = 258 bytes. A zero length is kept as an
    // empty token, so later entries keep their positions.
    size_t length = first, field = 1;
    if (first >= 128) {
      if (at + 1 >= data.size()) break;
      length = static_cast<size_t>(static_cast<uint8_t>(data[at + 1])) * 128 + (first - 128);
      field = 2;
    }
    if (at + field + length > data.size()) break;
    tokens.emplace_back(data.substr(at + field, length));
    at += field + length;
  }
  return tokens;
}

OnnxResult<OnnxSession> load_streaming_component(const std::filesystem::path& model_dir,
                                                 const std::string& name, ModelQuantization quantization,
                                                 int thread_count) {
  std::vector<std::string> candidates;
  const char* suffix = quantization == ModelQuantization::FP16   ? "fp16"
                       : quantization == ModelQuantization::Int8 ? "int8"
                       : quantization == ModelQuantization::Int4 ? "int4"
                                                                 : nullptr;
  // A plain .ort is tried before a quantized .onnx: Int8 with the name encoder looks for
  // encoder.int8.ort, encoder.ort, encoder.int8.onnx, then encoder.onnx.
  if (suffix)
    candidates = {name + "." + suffix + ".ort", name + ".ort", name + "." + suffix + ".onnx", name + ".onnx"};
  else
    candidates = {name + ".ort", name + ".onnx"};
  std::error_code ec;
  for (const auto& candidate : candidates) {
    const auto path = model_dir / candidate;
    // The first file that exists decides: if opening it fails, that error is returned and later
    // candidates are not tried.
    if (!std::filesystem::exists(path, ec)) continue;
    log(LogLevel::Info, kTarget, "Loading streaming model component: " + path.string());
    return open_engine_session(path, thread_count);
  }
  return OnnxEngineError::model_not_found((model_dir / candidates.front()).string());
}

}  // namespace parlen::onnx
