#include "src/settings/app_language.h"

#include <cstdlib>
#include <string_view>

namespace parlen {

namespace {

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xe  ? 3
                    : (lead >> 3) == 0x1e ? 4
                                          : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += length;
  }
  return true;
}

// A locale name such as "pt_BR.UTF-8@euro" reduced to its language tag "pt-BR".
std::string locale_to_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find('@'));
  locale = locale.substr(0, locale.find('.'));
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
    while (preferred.empty() && !rest.empty()) {
      const size_t colon = rest.find(':');
      preferred = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!preferred.empty()) break;
    if (const char* value = getenv(name); value != nullptr) preferred = value;
  }
  if (preferred.empty() || !is_valid_utf8(preferred)) return "en";
  return locale_to_tag(preferred);
}

std::string default_app_language() {
  return app_language_from_environment([](const char* name) { return std::getenv(name); });
}

}  // namespace parlen
