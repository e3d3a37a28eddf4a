#pragma once
// The words of a failure's desktop notification: the page's own toast for it (title and
// description, from the page's translation documents, in the interface language), and the
// cause where the toast leaves it out.

#include <cstddef>
#include <string_view>

#include "platform/notifications/notifier.h"
#include "src/app/failure_notice.h"

namespace parlen {

// One text of one translation document: language code, key below "errors.", text.
struct FailureTextRow {
  const char* language;
  const char* key;
  const char* text;
};
// Written at build time from the translation documents.
extern const FailureTextRow kFailureTextRows[];
extern const size_t kFailureTextRowCount;

// The text of `key` in the interface language `language` (region and script subtags understood,
// English where the language has none), placeholders ("{{name}}") left in.
std::string_view failure_text(std::string_view language, std::string_view key);

platform::notifications::Notification failure_notification(const FailureNotice& notice,
                                                           std::string_view language);

}  // namespace parlen
