#pragma once
// Choosing an ONNX model file: by precision suffix, or the first existing of two names.

#include <array>
#include <filesystem>
#include <string>

#include "engines/onnx_runtime/onnx_error.h"

namespace parlen::onnx {

enum class ModelQuantization { FP32, FP16, Int8, Int4 };

// "<name>.onnx" for FP32; otherwise "<name>.<suffix>.onnx" when it exists, else "<name>.onnx".
std::filesystem::path resolve_quantized_model_path(const std::filesystem::path& model_dir,
                                                   const std::string& name, ModelQuantization quantization);

// The whole of a model folder's file: a missing file is "model not found", one that cannot be
// opened or read an I/O error.
OnnxResult<std::string> read_model_file(const std::filesystem::path& path);

// The whole of the file at `path`: one that cannot be opened is an I/O error with the system's
// reason (`unopened_errno` when it gives none), one that cannot be read an I/O error.
OnnxResult<std::string> read_file_bytes(const std::filesystem::path& path, int unopened_errno);

// The first existing of: both candidates in model_dir, then both in model_dir/onnx.
OnnxResult<std::filesystem::path> resolve_variant_model_file(const std::filesystem::path& model_dir,
                                                             const std::array<std::string, 2>& candidates,
                                                             const std::string& reported_name);

}  // namespace parlen::onnx
