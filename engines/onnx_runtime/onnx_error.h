#pragma once
// The error of every ONNX engine operation, and the result type carrying it.

#include <string>
#include <system_error>
#include <utility>

#include "base/result.h"

namespace parlen::onnx {

class OnnxEngineError {
 public:
  enum class Kind { ModelNotFound, Inference, Config, Io };

  static OnnxEngineError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
  static OnnxEngineError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static OnnxEngineError config(std::string text) { return {Kind::Config, std::move(text)}; }
  // The system error's own text, nothing added.
  static OnnxEngineError io(const std::error_code& error) { return {Kind::Io, error.message()}; }
  // An I/O error of invalid data, with its own text.
  static OnnxEngineError invalid_data(std::string text) { return {Kind::Io, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "model not found: {}", "inference error: {}", "config error: {}", or the I/O text.
  std::string display() const;

 private:
  OnnxEngineError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A value or an error of type E (OnnxEngineError, or a runtime error text).
template <class T, class E = OnnxEngineError>
using OnnxResult = Result<T, E>;

// An error text of ONNX Runtime, unchanged.
struct RuntimeError {
  std::string message;
};

}  // namespace parlen::onnx
