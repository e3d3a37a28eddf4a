#pragma once
// The error of every ONNX engine operation, and a result type carrying it. This layer
// stands on its own (it does not use the application's Result), so engines build and test
// without the application.

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace parlen::onnx {

class OnnxEngineError {
 public:
  enum class Kind { ModelNotFound, Inference, Config, Io };

  static OnnxEngineError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
  static OnnxEngineError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static OnnxEngineError config(std::string text) { return {Kind::Config, std::move(text)}; }
  // The system error's own text, nothing added.
  static OnnxEngineError io(const std::error_code& error) { return {Kind::Io, error.message()}; }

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
class [[nodiscard]] OnnxResult {
 public:
  OnnxResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  OnnxResult(E error) : state_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// An error text of ONNX Runtime, unchanged.
struct RuntimeError {
  std::string message;
};

}  // namespace parlen::onnx
