#pragma once
// The result of a binding call: its value or a TranscribeError.

#include <utility>
#include <variant>

#include "src/speech_binding/transcribe_error.h"

namespace parlen {

template <class T>
class [[nodiscard]] TranscribeResult {
 public:
  TranscribeResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  TranscribeResult(TranscribeError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const TranscribeError& error() const { return std::get<1>(state_); }
  TranscribeError&& take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, TranscribeError> state_;
};

}  // namespace parlen
