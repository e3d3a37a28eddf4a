#pragma once
// The library's error values. Each kind prints a fixed text; the library returns them and
// never logs.

#include <cstdint>
#include <string>

#include "base/result.h"

namespace parlen::keyhook {

// One registration in a hotkey manager; printed "HotkeyId(3)".
struct HotkeyId {
  uint32_t value = 0;
  auto operator<=>(const HotkeyId&) const = default;
};
std::string to_string(HotkeyId id);

enum class HotkeyErrorKind : uint8_t {
  Io,
  AccessibilityNotGranted,
  EventTapCreation,
  RunLoopSource,
  HotkeyNotFound,
  AlreadyRegistered,
  EventLoopNotRunning,
  Timeout,
  RecordingFailed,
  Platform,
  EmptyHotkey,
  InvalidFormat,
  UnknownKey,
  UnknownModifier,
  MutexPoisoned,
};

struct HotkeyError {
  HotkeyErrorKind kind = HotkeyErrorKind::Platform;
  std::string detail;  // the payload of kinds that carry a text (or the id's printed form)

  // The printed text, such as "Unknown key: foo".
  std::string message() const;
};

HotkeyError hotkey_error(HotkeyErrorKind kind, std::string detail = {});

template <class T>
using HotkeyResult = Result<T, HotkeyError>;

}  // namespace parlen::keyhook

template <>
struct std::hash<parlen::keyhook::HotkeyId> {
  size_t operator()(parlen::keyhook::HotkeyId id) const noexcept { return std::hash<uint32_t>{}(id.value); }
};
