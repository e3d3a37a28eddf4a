/*
 * Locates model files on disk and reads files whole into strings. Lookup by precision hands back a
 * path even when nothing exists there, leaving that check to the caller, while lookup among two
 * names reports a missing model itself. Reading a model file adds a "not found" case in front of
 * the general file reader.
 */
#include "engines/onnx_runtime/model_files.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "engines/onnx_runtime/onnx_log.h"

namespace parlen::onnx {

namespace {
// Null means that the precision has no suffix, and the caller then uses the plain name.
const char* suffix_of(ModelQuantization q) {
  switch (q) {
    case ModelQuantization::FP16:
      return "fp16";
    case ModelQuantization::Int8:
      return "int8";
    case ModelQuantization::Int4:
      return "int4";
    case ModelQuantization::FP32:
      break;
  }
  return nullptr;
}
}  // namespace

std::filesystem::path resolve_quantized_model_path(const std::filesystem::path& model_dir,
                                                   const std::string& name, ModelQuantization quantization) {
  const std::filesystem::path base = model_dir / (name + ".onnx");
  const char* suffix = suffix_of(quantization);
  if (!suffix) return base;
  const std::filesystem::path variant = model_dir / (name + "." + suffix + ".onnx");
  std::error_code ec;
  if (std::filesystem::exists(variant, ec)) {
    log(LogLevel::Info, kSessionTarget, std::string("Loading ") + suffix + " model: " + variant.string());
    return variant;
  }
  log(LogLevel::Warn, kSessionTarget,
      std::string(suffix) + " model not found at " + variant.string() + ", falling back to " + name +
          ".onnx");
  return base;
}

OnnxResult<std::string> read_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Checked first so that a missing file is told apart from one that exists but cannot be opened.
  if (!std::filesystem::exists(path, ec)) return OnnxEngineError::model_not_found(path.string());
  return read_file_bytes(path, EIO);
}

OnnxResult<std::string> read_file_bytes(const std::filesystem::path& path, int unopened_errno) {
  // Cleared because a failed open may leave errno alone, and an older value would then be reported
  // as the reason.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return OnnxEngineError::io(std::error_code(errno ? errno : unopened_errno, std::generic_category()));
  std::ostringstream bytes;
  // An empty file sets the fail bit on `bytes`, not the bad bit on `in`, so it reads as an empty
  // string.
  bytes << in.rdbuf();
  if (in.bad()) return OnnxEngineError::io(std::make_error_code(std::errc::io_error));
  return std::move(bytes).str();
}

OnnxResult<std::filesystem::path> resolve_variant_model_file(const std::filesystem::path& model_dir,
                                                             const std::array<std::string, 2>& candidates,
                                                             const std::string& reported_name) {
  std::error_code ec;
  for (const auto& dir : {model_dir, model_dir / "onnx"})
    for (const auto& candidate : candidates)
      if (std::filesystem::exists(dir / candidate, ec)) return dir / candidate;
  // The error names one path in model_dir, although up to four were tried.
  return OnnxEngineError::model_not_found((model_dir / reported_name).string());
}

}  // namespace parlen::onnx
