/*
 * Saves, replaces and restores the clipboard and the primary selection around a paste. The caller
 * holds the snapshot between the calls and hands it back afterwards; no copy is kept here. The
 * service is looked up anew for each of these operations. Its absence is an error when writing the
 * clipboard, a logged warning when borrowing the selection, and is passed over on restore.
 */
#include "src/clipboard/clipboard_snapshot.h"

#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::clipboard";

}  // namespace

std::shared_ptr<platform::clipboard::Clipboard> clipboard_service(AppHandle& app) {
  return app.try_state<platform::clipboard::Clipboard>();
}

ClipboardSnapshot take_clipboard_snapshot(AppHandle& app) {
  auto clipboard = clipboard_service(app);
  if (!clipboard) return ClipboardNothing{};
  // A failed read and an empty text are treated alike: both go on to try an image.
  if (auto text = clipboard->read_text(); text && !text->empty()) return std::move(text).value();
  if (auto image = clipboard->read_image()) return std::move(image).value();
  return ClipboardNothing{};
}

void restore_clipboard_snapshot(AppHandle& app, ClipboardSnapshot snapshot) {
  auto clipboard = clipboard_service(app);
  if (!clipboard) return;
  if (auto* text = std::get_if<std::string>(&snapshot)) {
    (void)clipboard->write_text(*text);
  } else if (auto* image = std::get_if<platform::clipboard::ClipboardImage>(&snapshot)) {
    LOG_INFO(kTarget, "Restoring image to clipboard");
    (void)clipboard->write_image(*image);
  } else {
    (void)clipboard->clear();
  }
}

std::optional<SelectionSnapshot> borrow_selection(AppHandle& app, std::string_view text) {
  auto clipboard = clipboard_service(app);
  if (!clipboard) {
    LOG_WARN(kTarget, "The selection was not set for Shift+Insert: no clipboard service");
    return std::nullopt;
  }
  SelectionSnapshot held;
  // Must come before the write below, or the snapshot would hold the borrowed text instead of the
  // user's.
  if (auto old = clipboard->read_selection_text(); old && !old->empty()) held = std::move(old).value();
  if (Status selected = clipboard->write_selection_text(text); !selected) {
    LOG_WARN(kTarget, "The selection was not set for Shift+Insert: {}", selected.error());
    return std::nullopt;
  }
  // The return wraps this in an outer optional. An empty inner value means the selection was set
  // but held no text before, and the restore then clears it.
  return held;
}

void restore_selection_snapshot(AppHandle& app, SelectionSnapshot snapshot) {
  auto clipboard = clipboard_service(app);
  if (!clipboard) return;
  if (snapshot) {
    (void)clipboard->write_selection_text(*snapshot);
  } else {
    (void)clipboard->clear_selection();
  }
}

Status clipboard_holds(platform::clipboard::Clipboard& clipboard, std::string_view text) {
  auto held = clipboard.read_text();
  // An empty text reads back as no text at all.
  if (held ? *held == text : text.empty()) return {};
  // Where a text was expected, a failed read counts as a mismatch and its own error is passed on.
  if (!held) return make_error(held.error());
  return make_error(
      "Unknown error while interacting with the clipboard: the text did not reach the clipboard, which still "
      "holds what was there before");
}

Status write_clipboard_text(AppHandle& app, std::string_view text) {
  auto clipboard = clipboard_service(app);
  Status written =
      clipboard
          ? clipboard->write_text(text)
          : Status(make_error("The native clipboard is not accessible due to being held by another party."));
  // The clipboard is dereferenced only after a successful write, which a missing service cannot
  // give. A failed check gets the same prefix as a failed write.
  if (written) written = clipboard_holds(*clipboard, text);
  if (!written) return make_error("Failed to write to clipboard: " + written.error());
  return {};
}

}  // namespace parlen
