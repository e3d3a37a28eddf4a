#pragma once
// The console filter: an ordered list of directives (optional target prefix, level number)
// read from the PARLEN_LOG environment variable, e.g. "warn,parlen_app_lib::managers=trace".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/utils/log.h"

namespace parlen::log {

// Level numbers as filters use them: 0 off, 1 error ... 5 trace. A record passes a filter
// when its level number is at most the filter's.
inline constexpr uint8_t kLevelOff = 0;
inline constexpr uint8_t kLevelError = 1;
inline constexpr uint8_t kLevelInfo = 3;
inline constexpr uint8_t kLevelTrace = 5;

inline uint8_t level_number(Level level) {
  return static_cast<uint8_t>(level);
}

// Level by its filter name ("off", "error", "warn", "info", "debug", "trace"), any letter case.
std::optional<uint8_t> level_from_name(std::string_view name);

struct Directive {
  std::optional<std::string> prefix;  // none: applies to every target
  uint8_t level = kLevelInfo;
  bool operator==(const Directive&) const = default;
};

class ConsoleFilter {
 public:
  // A single directive without prefix.
  static ConsoleFilter everything_at(uint8_t level);
  // Parses a filter value; the error names what is wrong with it.
  static Result<ConsoleFilter> parse(std::string_view value);

  struct FromEnvironment;
  // The filter for the value of PARLEN_LOG (null: unset). An unset or non-UTF-8 value gives
  // info; a rejected value gives info plus a warning text to log once logging is up.
  static FromEnvironment from_environment(const char* value);

  bool passes(Level level, std::string_view target) const;
  // Sorted by prefix length, shortest first; equal lengths in written order.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  explicit ConsoleFilter(std::vector<Directive> directives);
  std::vector<Directive> directives_;
};

struct ConsoleFilter::FromEnvironment {
  ConsoleFilter filter;
  std::optional<std::string> warning;
};

}  // namespace parlen::log
