/*
 * Turns error values into text by looking up a template by kind and putting the detail in place of
 * its "{}".
 */
#include "keyhook/hotkey_error.h"

#include <array>
#include <string_view>

namespace parlen::keyhook {
namespace {

// The printed text of each kind; "{}" marks where the payload goes.
constexpr std::array<std::string_view, 15> kTexts{
    "IO error: {}",
    "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
    "Accessibility",
    "Failed to create event tap: {}",
    "Failed to create run loop source",
    "Hotkey with id {} not found",
    "Hotkey already registered: {}",
    "Event loop not running",
    "Operation timed out",
    "Failed to start recording",
    "Platform error: {}",
    "Hotkey cannot be empty (must have at least a key or modifiers)",
    "Invalid hotkey format: {}",
    "Unknown key: {}",
    "Unknown modifier: {}",
    "Internal error: Mutex poisoned",
};

}  // namespace

std::string to_string(HotkeyId id) {
  return "HotkeyId(" + std::to_string(id.value) + ")";
}

std::string HotkeyError::message() const {
  // The kind's numeric value is the index, so the table must keep the order of HotkeyErrorKind:
  // HotkeyNotFound is 4 and selects the fifth text.
  std::string_view text = kTexts[static_cast<size_t>(kind)];
  size_t slot = text.find("{}");
  // Templates without a slot ignore any detail.
  if (slot == std::string_view::npos) return std::string(text);
  // For "Unknown key: {}" the slot is at 13; with the detail "foo" the result is "Unknown key:
  // foo". An empty detail just removes the braces.
  return std::string(text.substr(0, slot)) + detail + std::string(text.substr(slot + 2));
}

HotkeyError hotkey_error(HotkeyErrorKind kind, std::string detail) {
  return HotkeyError{kind, std::move(detail)};
}

}  // namespace parlen::keyhook
