/*
 * Picks the first non-empty language name the environment lookup offers and cuts it down to a tag,
 * with "en" whenever nothing usable is found.
 */
#include "src/settings/app_language.h"

#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace parlen {

namespace {

// A locale name such as "pt_BR.UTF-8@euro" reduced to its language tag "pt-BR".
std::string locale_to_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find('@'));
  locale = locale.substr(0, locale.find('.'));
  // Tested after both cuts, because they can leave nothing: "@euro" and ".UTF-8" are empty by now.
  if (locale.empty() || locale == "C" || locale == "POSIX") return "en";
  std::string tag(locale);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

std::string app_language_from_environment(const EnvironmentLookup& getenv) {
  std::string_view preferred;
  if (const char* list = getenv("LANGUAGE"); list != nullptr) {
    // A colon-separated priority list; empty entries carry no language.
    std::string_view rest(list);
    // With "::de:fr" two empty entries are passed and the loop stops at "de"; "fr" is not looked
    // at.
    while (preferred.empty() && !rest.empty()) {
      const size_t colon = rest.find(':');
      preferred = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!preferred.empty()) break;
    // A variable set to empty text leaves `preferred` empty, so the next name is still asked.
    if (const char* value = getenv(name); value != nullptr) preferred = value;
  }
  if (preferred.empty() || !is_valid_utf8(preferred)) return "en";
  return locale_to_tag(preferred);
}

std::string default_app_language() {
  return app_language_from_environment([](const char* name) { return std::getenv(name); });
}

}  // namespace parlen
