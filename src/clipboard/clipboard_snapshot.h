#pragma once
// Borrowing the user's clipboard for a paste: what was on it (a text, else an image, else
// nothing), put back afterwards; and the same for the primary selection (a text, or nothing).
// Runs on the main thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "platform/clipboard/clipboard.h"
#include "src/app/app_handle.h"

namespace parlen {

struct ClipboardNothing {
  bool operator==(const ClipboardNothing&) const = default;
};
using ClipboardSnapshot = std::variant<std::string, platform::clipboard::ClipboardImage, ClipboardNothing>;

// The clipboard service in the managed state, or null.
std::shared_ptr<platform::clipboard::Clipboard> clipboard_service(AppHandle& app);

ClipboardSnapshot take_clipboard_snapshot(AppHandle& app);

// What the primary selection held: its text, or nothing.
using SelectionSnapshot = std::optional<std::string>;
// Takes a snapshot of the primary selection, then puts `text` there for a Shift+Insert paste;
// none when the selection could not be set (then there is nothing to put back).
std::optional<SelectionSnapshot> borrow_selection(AppHandle& app, std::string_view text);
// Errors are ignored, as for the clipboard.
void restore_selection_snapshot(AppHandle& app, SelectionSnapshot snapshot);
// Errors are ignored: a failed restore leaves the clipboard as the failed write left it.
void restore_clipboard_snapshot(AppHandle& app, ClipboardSnapshot snapshot);
// Puts the text on the clipboard and reads it back as other applications read it: a write the
// desktop did not take (a Wayland compositor ignores one from a window without the focus)
// would leave the earlier content there for the paste. "Failed to write to clipboard: {}"
// when the write fails or the text is not there afterwards.
Status write_clipboard_text(AppHandle& app, std::string_view text);
// Whether applications that read the clipboard now get `text`; the error says what they get.
Status clipboard_holds(platform::clipboard::Clipboard& clipboard, std::string_view text);

}  // namespace parlen
