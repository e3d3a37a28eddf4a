/*
 * Environment variables become answers for the rest of the program: the residency choice is
 * recorded in an atomic, the updater lock is worked out once, and the page path is read at each
 * call. apply_metal_residency_switch changes the environment, which is not safe beside another
 * thread's getenv, so it belongs before other threads start.
 */
#include "src/lib/env_switches.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/utf8.h"

namespace parlen {

namespace {

std::atomic<bool> g_metal_residency_requested{false};

}  // namespace

Status apply_metal_residency_switch() {
  const char* value = std::getenv("PARLEN_METAL_RESIDENCY");
  // The null test comes first because a string_view must not be built from a null pointer.
  const bool requested = value != nullptr && std::string_view(value) == "1";
  g_metal_residency_requested.store(requested);
  // The final 1 overwrites a value already present; unsetenv also succeeds when the variable is
  // absent.
  const int rc =
      requested ? ::unsetenv("GGML_METAL_NO_RESIDENCY") : ::setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
  if (rc != 0)
    return make_error(fmt::format("Failed to {} GGML_METAL_NO_RESIDENCY: {}", requested ? "remove" : "set",
                                  std::strerror(errno)));
  return {};
}

bool metal_residency_requested() {
  return g_metal_residency_requested.load();
}

bool updater_disabled_by_value(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return false;
  std::string_view text(value);
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return false;
  // For "  Off " first is 2 and the last non-blank is 4, so the length is 3 and "Off" remains.
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 4> kOff = {"0", "no", "off", "false"};
  for (auto off : kOff)
    if (lower == off) return false;
  return true;
}

bool updater_disabled_by_env() {
  static std::once_flag once;
  static bool disabled = false;  // written once under `once`, read-only afterwards
  std::call_once(once, [] { disabled = updater_disabled_by_value(std::getenv("PARLEN_DISABLE_UPDATER")); });
  return disabled;
}

std::string_view main_page_path() {
  const char* value = std::getenv("PARLEN_PAGE_BRIDGE_CHECK");
  return value != nullptr && std::string_view(value) == "1" ? "/?bridge-check" : "/";
}

}  // namespace parlen
