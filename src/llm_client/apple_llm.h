#pragma once
// The adapter between the post-processing step and the on-device model bridge: C strings in,
// the bridge's result record turned into a text or an error text, the record always released.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/apple_intelligence/apple_intelligence.h"

namespace parlen::llm {

// The bridge's functions; tests substitute their own.
struct AppleLlmBridge {
  int32_t (*is_available)();
  AppleLLMResponse* (*process)(const char* system_prompt, const char* user_text, int32_t max_tokens);
  void (*free_response)(AppleLLMResponse* response);
};

const AppleLlmBridge& system_apple_llm_bridge();

// Blocks until the bridge answers. A positive `max_tokens` lets the bridge cut the answer to
// that many words.
Result<std::string> process_with_apple_llm(std::string_view system_prompt, std::string_view user_text,
                                           int32_t max_tokens,
                                           const AppleLlmBridge& bridge = system_apple_llm_bridge());

}  // namespace parlen::llm
