/*
 * Reads a filter text into directives and judges records by them. parse splits the text at commas,
 * the constructor sorts the directives by prefix length, and passes walks them from the back so
 * that the most specific match decides; the sort and the backward walk depend on each other.
 * from_environment wraps parse so that a bad value ends in a usable filter and a warning instead
 * of an error.
 */
#include "src/utils/log_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <regex>

#include "base/utf8.h"

namespace parlen::log {

namespace {

struct LevelName {
  std::string_view name;
  uint8_t number;
};
constexpr std::array<LevelName, 6> kLevelNames = {
    {{"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}}};

// Returns a view into the same bytes, empty when the text is all blanks.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<uint8_t> level_from_name(std::string_view name) {
  for (const auto& entry : kLevelNames)
    if (equals_ignoring_ascii_case(entry.name, name)) return entry.number;
  return std::nullopt;
}

ConsoleFilter::ConsoleFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // The sort must be stable: among equally long prefixes the one written last stays last and wins,
  // so "info,debug" acts as debug. A missing prefix counts as length 0.
  std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
    return (a.prefix ? a.prefix->size() : 0) < (b.prefix ? b.prefix->size() : 0);
  });
}

ConsoleFilter ConsoleFilter::everything_at(uint8_t level) {
  return ConsoleFilter({Directive{std::nullopt, level}});
}

Result<ConsoleFilter> ConsoleFilter::parse(std::string_view value) {
  std::string_view filter_text = value;
  if (auto slash = value.find('/'); slash != std::string_view::npos) {
    const std::string_view pattern = value.substr(slash + 1);
    if (pattern.find('/') != std::string_view::npos)
      return make_error("invalid format; expected at most one '/'");
    // The expression only has to be valid; the console judges records by target and level.
    try {
      std::regex check{std::string(pattern)};
    } catch (const std::regex_error& e) {
      return make_error(fmt::format("invalid regular expression '{}': {}", pattern, e.what()));
    }
    filter_text = value.substr(0, slash);
  }

  std::vector<Directive> directives;
  size_t start = 0;
  // At the last piece find gives npos, which min turns into the text's size; start then becomes
  // size + 1 and ends the loop. An empty text still makes one round, with an empty piece that is
  // skipped.
  while (start <= filter_text.size()) {
    const size_t comma = std::min(filter_text.find(',', start), filter_text.size());
    const std::string_view piece = trim_blanks(filter_text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;

    const auto eq = piece.find('=');
    // Without '=' a level name applies to every target, and another word is a target prefix at
    // trace: "warn,audio" gives {none, 2} and {"audio", 5}.
    if (eq == std::string_view::npos) {
      if (auto level = level_from_name(piece)) {
        directives.push_back({std::nullopt, *level});
      } else {
        directives.push_back({std::string(piece), kLevelTrace});
      }
      continue;
    }
    if (piece.find('=', eq + 1) != std::string_view::npos)
      return make_error(fmt::format("invalid directive '{}': more than one '='", piece));
    const std::string_view prefix = piece.substr(0, eq);
    const std::string_view level_text = trim_blanks(piece.substr(eq + 1));
    // With '=' the left side is a prefix even if it spells a level: "info=" means targets starting
    // with "info", at trace.
    if (level_text.empty()) {
      directives.push_back({std::string(prefix), kLevelTrace});
      continue;
    }
    auto level = level_from_name(level_text);
    if (!level) return make_error(fmt::format("invalid level '{}' in directive '{}'", level_text, piece));
    directives.push_back({std::string(prefix), *level});
  }
  // A set but empty variable ends here and shows errors only, whereas an unset one gives info.
  if (directives.empty()) return everything_at(kLevelError);
  return ConsoleFilter(std::move(directives));
}

ConsoleFilter::FromEnvironment ConsoleFilter::from_environment(const char* value) {
  // The null test must come first, as a string_view cannot be built from a null pointer.
  if (value == nullptr || !is_valid_utf8(value)) return {everything_at(kLevelInfo), std::nullopt};
  auto parsed = parse(value);
  if (parsed) return {std::move(parsed).value(), std::nullopt};
  return {everything_at(kLevelInfo),
          fmt::format("PARLEN_LOG value \"{}\" was rejected ({}); console logging falls back to "
                      "info level",
                      value, parsed.error())};
}

bool ConsoleFilter::passes(Level level, std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    // The first match settles it, even if a shorter prefix would let the record through:
    // "trace,audio=off" drops every record whose target starts with "audio". A target that matches
    // no directive is dropped.
    if (!it->prefix || target.starts_with(*it->prefix)) return level_number(level) <= it->level;
  }
  return false;
}

}  // namespace parlen::log
