#pragma once
// The bridge's algorithm, independent of the system it runs on: the system is reached through
// OnDeviceSystem, which the Linux build answers as a system without the on-device model and
// tests answer as they need.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/apple_intelligence/apple_intelligence.h"

namespace parlen::bridge {

struct GenerationOutcome {
  std::optional<std::string> text;
  std::string error;  // the system's description when `text` is absent
};

struct OnDeviceSystem {
  // Whether the system version is at least the first with the on-device model.
  std::function<bool()> version_supported;
  // Whether the default on-device model is available now (any reason for not: false).
  std::function<bool()> model_available;
  // Guided generation of the cleaned text, then plain generation; both in one fresh session
  // whose instructions are the system prompt.
  std::function<GenerationOutcome(const std::string& instructions, const std::string& user_text)> guided;
  std::function<GenerationOutcome(const std::string& instructions, const std::string& user_text)> plain;
};

// The system this build runs on.
const OnDeviceSystem& current_system();

int32_t availability(const OnDeviceSystem& system);
AppleLLMResponse* process_text(const OnDeviceSystem& system, const char* system_prompt, const char* user_text,
                               int32_t max_tokens);

// The first `max_tokens` words joined by single spaces when the text has more words than
// that; otherwise the text unchanged. A count of 0 or less never changes the text.
std::string limit_words(const std::string& text, int32_t max_tokens);

}  // namespace parlen::bridge
