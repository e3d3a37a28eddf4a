/*
 * Turns a failure report into the title and body of a desktop notification. The kind of failure
 * and its error type choose the text keys, each key is looked up in the build-time table for the
 * interface language, and placeholders are then filled with the failure's detail or model name.
 * Everything here works on its arguments and the constant table, so it needs no lock and no order
 * of calls.
 */
#include "src/notifications/failure_texts.h"

#include <algorithm>
#include <string>

#include "src/tray_i18n/tray_labels.h"

namespace parlen {

namespace {

using platform::notifications::Notification;

// Fills "{{name}}" (spaces inside the braces allowed, as the page's translation library reads
// them) with `value`.
std::string fill(std::string_view text, std::string_view name, std::string_view value) {
  // Text is copied in one pass and the value goes straight to the output, so braces inside a value
  // are not expanded. With "Failed: {{ error }}" and name "error", open is 8, p stops at 11, q at
  // 17, and scanning resumes at 19.
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    size_t p = open + 2;
    while (p < text.size() && text[p] == ' ') ++p;
    const bool named = text.substr(p, name.size()) == name;
    size_t q = p + name.size();
    while (named && q < text.size() && text[q] == ' ') ++q;
    if (named && text.substr(q, 2) == "}}") {
      out.append(text.substr(at, open - at)).append(value);
      at = q + 2;
    } else {
      // Another placeholder, or a longer name such as "{{errors}}" when filling "error", stays as
      // written: just its opening braces are passed over, and the search goes on behind them.
      out.append(text.substr(at, open + 2 - at));
      at = open + 2;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

std::string text_of(std::string_view language, std::string_view key) {
  return std::string(failure_text(language, key));
}

}  // namespace

std::string_view failure_text(std::string_view language, std::string_view key) {
  const std::string code = interface_language_code(language);
  std::string_view english;
  // An exact language match ends the scan at once; an English row met on the way is merely
  // remembered, since the wanted language may come later. A key with neither yields an empty view.
  for (size_t i = 0; i < kFailureTextRowCount; ++i) {
    const FailureTextRow& row = kFailureTextRows[i];
    if (key != row.key) continue;
    if (code == row.language) return row.text;
    if (std::string_view(row.language) == "en") english = row.text;
  }
  return english;
}

Notification failure_notification(const FailureNotice& notice, std::string_view language) {
  const auto t = [language](std::string_view key) { return text_of(language, key); };
  switch (notice.kind) {
    case FailureNotice::Kind::Recording:
      if (notice.error_type == "microphone_permission_denied")
        return {t("micPermissionDeniedTitle"), t("micPermissionDenied.linux")};
      if (notice.error_type == "no_sound_server") return {t("noSoundServerTitle"), t("noSoundServer")};
      if (notice.error_type == "no_input_device") return {t("noInputDeviceTitle"), t("noInputDevice")};
      return {fill(t("recordingFailed"), "error", notice.detail.empty() ? t("unknownError") : notice.detail),
              ""};
    case FailureNotice::Kind::Paste:
      // The toast says only that the paste failed; the notification adds why (a missing tool).
      return {t("pasteFailedTitle"),
              notice.detail.empty() ? t("pasteFailed") : t("pasteFailed") + "\n" + notice.detail};
    case FailureNotice::Kind::Transcription:
      return {t("transcriptionFailedTitle"), notice.detail};
    case FailureNotice::Kind::ModelLoad:
      return {fill(t("modelLoadFailed"), "model",
                   notice.model_name.empty() ? t("modelLoadFailedUnknown") : notice.model_name),
              notice.detail};
  }
  // Reached when the kind matches none of the cases above; the notification is then empty.
  return {};
}

}  // namespace parlen
