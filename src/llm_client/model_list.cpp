/*
 * Turns a provider id into the list of model names it offers, or into an error text for the user.
 * The lookup finds the provider's record and stored key in the settings and settles the cases that
 * need no request; the request step then sends one GET and sorts its outcome into transport
 * failure, error status, unreadable body or JSON; the reply parser picks out the names. Control
 * runs one way through these steps and nothing is kept between calls, so each call asks the
 * provider again. Addresses pass through redact_url before they are logged.
 */
#include "src/llm_client/model_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "src/llm_client/http_client.h"
#include "src/llm_client/text_functions.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen::llm {

namespace {
constexpr const char* kTarget = "parlen_app_lib::llm_client";

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}
}  // namespace

// Accepts both reply shapes and skips entries that do not fit instead of failing. For example
// {"data": [{"id": "a", "name": "b"}, {"name": "c"}, 7]} gives "a" and "c".
std::vector<std::string> model_names_from_reply(const nlohmann::json& reply) {
  std::vector<std::string> names;
  if (reply.is_object() && reply.contains("data") && reply["data"].is_array()) {
    for (const nlohmann::json& item : reply["data"]) {
      if (!item.is_object()) continue;
      // The const operator[] must not be used with a missing key, so contains is asked first. An
      // id that is not a string falls through to the name.
      if (item.contains("id") && item["id"].is_string()) {
        names.push_back(item["id"].get<std::string>());
      } else if (item.contains("name") && item["name"].is_string()) {
        names.push_back(item["name"].get<std::string>());
      }
    }
  } else if (reply.is_array()) {
    for (const nlohmann::json& item : reply)
      if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

Result<std::vector<std::string>> fetch_post_process_models(AppHandle& app, const std::string& provider_id) {
  return fetch_post_process_models(load_stored_settings(app), provider_id);
}

Result<std::vector<std::string>> fetch_post_process_models(const AppSettings& settings,
                                                           const std::string& provider_id) {
  auto provider = std::find_if(settings.post_process_providers.begin(), settings.post_process_providers.end(),
                               [&](const PostProcessProvider& p) { return p.id == provider_id; });
  if (provider == settings.post_process_providers.end())
    return make_error(fmt::format("Provider '{}' not found", provider_id));
  // Answered ahead of the key check, since this entry needs neither a key nor a request.
  if (provider_id == "apple_intelligence") return std::vector<std::string>{"Apple Intelligence"};

  // A provider without a stored entry is treated like one with an empty key. A key of white space
  // alone counts as missing too; only "custom" may go on without one.
  const std::string key = find_string_map_entry(settings.post_process_api_keys, provider_id).value_or("");
  if (is_blank(key) && provider_id != "custom")
    return make_error(fmt::format(
        "API key is required for {}. Please add an API key to list available models.", provider->label));

  return list_provider_models(*provider, key);
}

Result<std::vector<std::string>> list_provider_models(const PostProcessProvider& provider,
                                                      const std::string& key) {
  const std::string& provider_id = provider.id;
  // The view only shortens what is read of base_url, the stored setting stays as it is. A base
  // ending in "/v1//" becomes "/v1/models" at its end.
  std::string_view base = provider.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = fmt::format("{}/models", base);
  LOG_DEBUG(kTarget, "Fetching models from: {}", redact_url(url));

  auto client = build_llm_http_client(provider_id, key);
  if (!client.ok()) return make_error(client.error());
  auto sent = client.value().send(url, nullptr);
  if (!sent.ok()) return make_error(format_request_error("Failed to fetch models", sent.error()));
  const HttpResponse& response = sent.value();
  LOG_DEBUG(kTarget, "Model list response received with status {} over {} from {}", response.status_text,
            response.version, redact_url(response.url));
  // The status is tested before body_failure, so an error reply that broke off still reports its
  // status; error_body_text copes with the unread body itself.
  if (!response.success()) {
    const std::string text = response.error_body_text("Failed to read model list error");
    return make_error(fmt::format("Model list request failed ({}): {}", response.status_text, text));
  }
  // A good status does not mean a whole body. Without this test a cut or emptied body would be
  // reported as bad JSON.
  if (response.body_failure)
    return make_error(format_request_error("Failed to parse model list response", *response.body_failure));
  // With exceptions off, a malformed body gives a discarded value, which carries no reason.
  nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
  if (reply.is_discarded()) {
    RequestFailure failure;
    failure.decode = true;
    // Parsed a second time with exceptions on, just to obtain the parser's message; this costs
    // nothing on the normal path.
    try {
      [[maybe_unused]] nlohmann::json again = nlohmann::json::parse(response.body);
    } catch (const std::exception& e) {
      failure.description = fmt::format("error decoding response body: {}", e.what());
    }
    return make_error(format_request_error("Failed to parse model list response", failure));
  }
  // Valid JSON of another shape ends as an empty list, not as an error.
  return model_names_from_reply(reply);
}

}  // namespace parlen::llm
