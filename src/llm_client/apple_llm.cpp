/*
 * Checks both texts, passes them to a bridge of plain function pointers and turns the returned
 * record into text or an error. Both are checked before the bridge is called, so a refused text
 * never reaches the model.
 */
#include "src/llm_client/apple_llm.h"

#include <fmt/format.h>

#include <memory>

#include "base/utf8.h"

namespace parlen::llm {

namespace {

// Invalid UTF-8 sequences read as U+FFFD.
std::string lossy_c_string(const char* s) {
  return s == nullptr ? std::string() : utf8_lossy(s);
}

Result<std::string> to_c_string(std::string_view text) {
  // A C string ends at its first NUL, so the rest would be lost unnoticed; "ab", NUL, "c" is
  // refused with position 2.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos)
    return make_error(fmt::format("nul byte found in provided data at position: {}", nul));
  return std::string(text);
}

}  // namespace

const AppleLlmBridge& system_apple_llm_bridge() {
  static const AppleLlmBridge bridge{is_apple_intelligence_available, process_text_with_system_prompt_apple,
                                     free_apple_llm_response};
  return bridge;
}

Result<std::string> process_with_apple_llm(std::string_view system_prompt, std::string_view user_text,
                                           int32_t max_tokens, const AppleLlmBridge& bridge) {
  Result<std::string> prompt = to_c_string(system_prompt);
  if (!prompt) return std::move(prompt).take_error();
  Result<std::string> text = to_c_string(user_text);
  if (!text) return std::move(text).take_error();

  // Owning the record from here on releases it on each return below; a null record skips the
  // deleter, so free_response never sees null.
  std::unique_ptr<AppleLLMResponse, void (*)(AppleLLMResponse*)> record(
      bridge.process(prompt->c_str(), text->c_str(), max_tokens), bridge.free_response);
  if (!record) return make_error("Null response from Apple LLM");
  if (record->success == 1) return lossy_c_string(record->response);
  if (!record->error_message) return make_error("Unknown error");
  return make_error(lossy_c_string(record->error_message));
}

}  // namespace parlen::llm
