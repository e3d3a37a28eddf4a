#include "src/llm_client/apple_llm.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <memory>

namespace parlen::llm {

namespace {

// Invalid UTF-8 sequences read as U+FFFD.
std::string utf8_lossy(const char* s) {
  std::string out;
  if (!s) return out;
  const std::string_view in(s);
  for (int32_t i = 0; i < static_cast<int32_t>(in.size());) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(in.data(), i, static_cast<int32_t>(in.size()), c);
    if (c == 0xFFFD) {
      out += "\xEF\xBF\xBD";  // an invalid sequence, or U+FFFD itself
    } else {
      out.append(in.substr(start, static_cast<size_t>(i - start)));
    }
  }
  return out;
}

Result<std::string> to_c_string(std::string_view text) {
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

  std::unique_ptr<AppleLLMResponse, void (*)(AppleLLMResponse*)> record(
      bridge.process(prompt->c_str(), text->c_str(), max_tokens), bridge.free_response);
  if (!record) return make_error("Null response from Apple LLM");
  if (record->success == 1) return utf8_lossy(record->response);
  if (!record->error_message) return make_error("Unknown error");
  return make_error(utf8_lossy(record->error_message));
}

}  // namespace parlen::llm
