/*
 * Builds a chat request as JSON, posts it and reduces the reply to one text or an error string.
 * The trimmed base address and the model form a key into a process-wide set, which decides whether
 * the reasoning members go into the body at all. Transport failures, error statuses and malformed
 * replies all end as error text made by the same formatter or the status branch. The two text
 * cleaners at the end share nothing with the request path.
 */
#include "src/llm_client/chat_completion.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "src/utils/log.h"

namespace parlen::llm {

namespace {

constexpr const char* kTarget = "parlen_app_lib::llm_client";

// The struct does not lock by itself: whoever touches keys must hold mutex. Keys are only added,
// so a pair stays listed until the process ends.
struct RejectedEndpoints {
  std::mutex mutex;
  std::set<std::string> keys;
};
RejectedEndpoints& rejected_endpoints() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static RejectedEndpoints endpoints;
  return endpoints;
}

std::string normalised_base(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // Trailing slashes are gone here, so "host/v1//" and "host/v1" give the same request address and
  // the same key in the rejected set.
  return std::string(base_url);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Offset of the first character that is not Unicode white space.
size_t skip_white_space(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    // Moves pos past one whole character. Malformed bytes read as U+FFFD, which is not white
    // space, so the scan stops at them.
    U8_NEXT_OR_FFFD(s.data(), pos, static_cast<int32_t>(s.size()), c);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    // Advanced only after the check, so the result is the start of the stopping character, or the
    // size of the text when all of it is white space.
    i = static_cast<size_t>(pos);
  }
  return i;
}

// Parses a reply body: duplicate members in one object are a parse error.
nlohmann::json parse_strict(const std::string& text) {
  // One set of names for each object still open, innermost last. A name may therefore recur at
  // another depth: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        // insert reports false in its second member when the name is already there; only the first
        // such name is kept for the message.
        if (!seen.empty() && !seen.back().insert(value.get<std::string>()).second && duplicate.empty())
          duplicate = value.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  // Syntax errors throw from here, so they take precedence over a duplicate, which is reported
  // only after the whole text has parsed.
  nlohmann::json parsed = nlohmann::json::parse(text, callback);
  if (!duplicate.empty()) throw std::runtime_error(fmt::format("duplicate field `{}`", duplicate));
  return parsed;
}

// The content of the first choice, or none; throws on a body that is not a chat reply.
std::optional<std::string> first_choice_content(const std::string& body) {
  const nlohmann::json reply = parse_strict(body);
  if (!reply.is_object()) throw std::runtime_error("invalid type: expected struct ChatCompletionResponse");
  if (!reply.contains("choices")) throw std::runtime_error("missing field `choices`");
  const nlohmann::json& choices = reply["choices"];
  if (!choices.is_array()) throw std::runtime_error("invalid type: expected a sequence for `choices`");
  std::optional<std::string> content;
  // Each choice is checked although only the first one's text is kept: a malformed second choice
  // fails the whole reply.
  for (size_t i = 0; i < choices.size(); ++i) {
    const nlohmann::json& choice = choices[i];
    if (!choice.is_object()) throw std::runtime_error("invalid type: expected struct ChatChoice");
    if (!choice.contains("message")) throw std::runtime_error("missing field `message`");
    const nlohmann::json& message = choice["message"];
    if (!message.is_object()) throw std::runtime_error("invalid type: expected struct ChatMessageResponse");
    std::optional<std::string> text;
    // A missing and a null content both leave text empty, which is a valid reply without text and
    // not an error.
    if (message.contains("content") && !message["content"].is_null()) {
      if (!message["content"].is_string())
        throw std::runtime_error("invalid type: expected a string for `content`");
      text = message["content"].get<std::string>();
    }
    if (i == 0) content = std::move(text);
  }
  return content;
}

// With decode set and no address, format_request_error prints the description, not the causes. A
// missing member reads "Failed to parse API response (kind: decode): error decoding response body:
// missing field `choices`".
RequestFailure decode_failure(std::string what) {
  RequestFailure failure;
  failure.decode = true;
  failure.description = fmt::format("error decoding response body: {}", what);
  return failure;
}

bool has_reasoning(const ReasoningFields& fields) {
  return fields.reasoning_effort || fields.reasoning || fields.thinking;
}

}  // namespace

ReasoningFields reasoning_disable_fields(const PostProcessProvider& provider) {
  ReasoningFields fields;
  // The address is tested before the id, so a provider with the id "openrouter" that points at
  // this host gets the thinking member. Lowering the address first makes the match ignore case.
  if (ascii_lowercase(provider.base_url).find(kDeepSeekApiHost) != std::string::npos) {
    fields.thinking = nlohmann::json{{"type", "disabled"}};
  } else if (provider.id == "openrouter") {
    nlohmann::ordered_json reasoning;
    reasoning["effort"] = "none";
    reasoning["exclude"] = true;
    fields.reasoning = std::move(reasoning);
  } else {
    fields.reasoning_effort = "none";
  }
  return fields;
}

std::string build_chat_request_body(const ChatRequest& request) {
  // ordered_json writes members in the order they are assigned, so reordering the statements below
  // changes the body text.
  nlohmann::ordered_json body;
  body["model"] = request.model;
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  auto message = [](std::string_view role, const std::string& content) {
    nlohmann::ordered_json m;
    m["role"] = role;
    m["content"] = content;
    return m;
  };
  if (request.system_prompt) messages.push_back(message("system", *request.system_prompt));
  messages.push_back(message("user", request.user_content));
  body["messages"] = std::move(messages);
  body["stream"] = false;
  if (request.schema) {
    nlohmann::ordered_json schema_format;
    schema_format["name"] = "transcription_output";
    schema_format["strict"] = true;
    // The schema arrives as plain json, which keeps names sorted; converting it does not bring
    // back the order it was written in.
    schema_format["schema"] = nlohmann::ordered_json(*request.schema);
    nlohmann::ordered_json format;
    format["type"] = "json_schema";
    format["json_schema"] = std::move(schema_format);
    body["response_format"] = std::move(format);
  }
  if (request.reasoning) {
    if (request.reasoning->reasoning_effort) body["reasoning_effort"] = *request.reasoning->reasoning_effort;
    if (request.reasoning->reasoning) body["reasoning"] = *request.reasoning->reasoning;
    if (request.reasoning->thinking) body["thinking"] = nlohmann::ordered_json(*request.reasoning->thinking);
  }
  return body.dump();
}

Result<std::optional<std::string>> send_chat_completion(
    const PostProcessProvider& provider, const std::string& api_key, const std::string& model,
    const std::string& user_content, const std::optional<std::string>& system_prompt,
    const std::optional<nlohmann::json>& schema, bool disable_reasoning, const CancelCheck& cancelled) {
  const std::string base = normalised_base(provider.base_url);
  const std::string url = fmt::format("{}/chat/completions", base);
  LOG_DEBUG(kTarget, "Sending chat completion request to: {}", redact_url(url));
  auto client = build_llm_http_client(provider.id, api_key);
  if (!client.ok()) return make_error(client.error());

  ChatRequest request{model, system_prompt, user_content, schema, std::nullopt};
  // The model is part of the key, so a refusal by one model leaves the others at the same address
  // untouched.
  const std::string key = fmt::format("{}|{}", base, model);
  if (disable_reasoning) {
    RejectedEndpoints& rejected = rejected_endpoints();
    // The lock ends with this block, before the request goes out, so a slow server does not hold
    // up other callers.
    std::lock_guard lock(rejected.mutex);
    if (!rejected.keys.contains(key)) request.reasoning = reasoning_disable_fields(provider);
  }

  std::string body = build_chat_request_body(request);
  auto sent = client.value().send(url, &body, cancelled);
  // A transport failure ends the call here; only an HTTP answer can lead to the second send.
  if (!sent.ok()) return make_error(format_request_error("HTTP request failed", sent.error()));
  HttpResponse response = std::move(sent.value());
  LOG_DEBUG(kTarget, "Chat completion response received with status {} over {} from {}", response.status_text,
            response.version, redact_url(response.url));

  // reasoning is empty when it was not asked for or the pair is already listed, so an ordinary 400
  // is then reported without a retry.
  if ((response.status == 400 || response.status == 422) && request.reasoning &&
      has_reasoning(*request.reasoning)) {
    // Read now, because response is overwritten by the retry below.
    const std::string rejection =
        response.body_failure
            ? format_request_error("Failed to read reasoning rejection response", *response.body_failure)
            : response.body_text();
    LOG_INFO(kTarget,
             "Endpoint rejected request with reasoning disabled (status {}): {}. Retrying without reasoning "
             "fields",
             response.status_text, rejection);
    // The body is rebuilt from request, so clearing the member here is what keeps the fields out
    // of the second send.
    request.reasoning.reset();
    body = build_chat_request_body(request);
    auto retried = client.value().send(url, &body, cancelled);
    if (!retried.ok()) return make_error(format_request_error("HTTP retry failed", retried.error()));
    response = std::move(retried.value());
    LOG_DEBUG(kTarget, "Chat completion retry response received with status {} over {} from {}",
              response.status_text, response.version, redact_url(response.url));
    if (response.success()) {
      LOG_INFO(kTarget,
               "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
               redact_url(base), model);
      // The pair is listed only after a success. If the retry fails too, the fields were not shown
      // to be the cause, and the next call tries them again.
      RejectedEndpoints& rejected = rejected_endpoints();
      std::lock_guard lock(rejected.mutex);
      rejected.keys.insert(key);
    }
  }

  // From here on the first answer and the retried one are treated alike.
  if (!response.success()) {
    const std::string text = response.error_body_text("Failed to read API error response");
    return make_error(fmt::format("API request failed with status {}: {}", response.status_text, text));
  }
  // A success status can still come with a body cut off midway. Testing this before parsing
  // reports the broken transfer and not a misleading JSON error.
  if (response.body_failure)
    return make_error(format_request_error("Failed to parse API response", *response.body_failure));
  try {
    return first_choice_content(response.body);
  } catch (const std::exception& e) {
    return make_error(format_request_error("Failed to parse API response", decode_failure(e.what())));
  }
}

std::string strip_think_block(std::string_view text) {
  constexpr std::string_view kOpen = "<think>";
  constexpr std::string_view kClose = "</think>";
  const std::string_view rest = text.substr(skip_white_space(text, 0));
  if (rest.starts_with(kOpen)) {
    // The search starts behind the opening tag and takes the first closing tag. Blanks,
    // "<think>a</think>", a newline and "Hi" give "Hi"; without a closing tag the text is returned
    // whole, leading blanks included.
    const auto close = rest.find(kClose, kOpen.size());
    if (close != std::string_view::npos) {
      const std::string_view after = rest.substr(close + kClose.size());
      return std::string(after.substr(skip_white_space(after, 0)));
    }
  }
  return std::string(text);
}

std::string strip_invisible_chars(std::string_view text) {
  static constexpr std::string_view kInvisible[] = {"\u200B", "\u200C", "\u200D", "\uFEFF"};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool skipped = false;
    // Compares bytes, not characters. In valid UTF-8 a mark's first byte never occurs inside
    // another character, so no match can start midway. "a", U+200B, "b" is five bytes: one is
    // copied, three are skipped, one is copied.
    for (std::string_view mark : kInvisible) {
      if (text.substr(i).starts_with(mark)) {
        i += mark.size();
        skipped = true;
        break;
      }
    }
    if (!skipped) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace parlen::llm
