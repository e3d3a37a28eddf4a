#pragma once
// The network client of language-model post-processing: one OpenAI-compatible chat-completion
// request ("{base}/chat/completions") per call, returning the text of the first reply choice.
// Anthropic goes the same way with its own authentication headers.
//
// Endpoints that refuse the members that switch reasoning off are retried once without them;
// after a successful retry the endpoint and model pair is remembered for the life of the
// process (one mutex, held for a single lookup or insert).

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/llm_client/http_client.h"
#include "src/settings/settings_types.h"

namespace parlen::llm {

// The reasoning-off members of one request; exactly one is present.
struct ReasoningFields {
  std::optional<std::string> reasoning_effort;
  std::optional<nlohmann::ordered_json> reasoning;  // {"effort": "none", "exclude": true}
  std::optional<nlohmann::json> thinking;           // {"type": "disabled"}
};
ReasoningFields reasoning_disable_fields(const PostProcessProvider& provider);

struct ChatRequest {
  std::string model;
  std::optional<std::string> system_prompt;
  std::string user_content;
  std::optional<nlohmann::json> schema;
  std::optional<ReasoningFields> reasoning;
};
// The JSON body: model, messages, stream, then response_format and the reasoning-off members
// when present.
std::string build_chat_request_body(const ChatRequest& request);

// The content of the first choice, none when there is no choice or no content, or the error
// text of the failure. A request abandoned through `cancelled` fails too.
Result<std::optional<std::string>> send_chat_completion(
    const PostProcessProvider& provider, const std::string& api_key, const std::string& model,
    const std::string& user_content, const std::optional<std::string>& system_prompt,
    const std::optional<nlohmann::json>& schema, bool disable_reasoning, const CancelCheck& cancelled = {});

// Without a leading "<think>…</think>" block (and the white space after it), when the text
// (leading white space ignored) begins with one; otherwise unchanged.
std::string strip_think_block(std::string_view text);
// Without U+200B, U+200C, U+200D and U+FEFF.
std::string strip_invisible_chars(std::string_view text);

// The DeepSeek service's API host, which takes its own reasoning-off member.
inline constexpr std::string_view kDeepSeekApiHost = "api.deepseek.com";

}  // namespace parlen::llm
