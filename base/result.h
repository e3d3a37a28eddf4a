#pragma once
// Result values: fallible operations return either their value or an error that names what
// failed and on what. One template serves every layer; each layer picks its error type
// (the application's plain message, the speech binding's status and text, the ONNX
// engines' error kinds).

#include <string>
#include <utility>
#include <variant>

namespace parlen {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) {
  return Error{std::move(message)};
}

// What error() shows of an error: the error itself, except that a plain Error is read as its
// message text, which is all its callers ever want of it.
template <class E>
struct ErrorView {
  static const E& of(const E& error) { return error; }
};
template <>
struct ErrorView<Error> {
  static const std::string& of(const Error& error) { return error.message; }
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  decltype(auto) error() const { return ErrorView<E>::of(std::get<1>(state_)); }
  E take_error() && { return std::get<1>(std::move(state_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const { return ErrorView<E>::of(error_); }
  E take_error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace parlen
