#pragma once
// The model choices of one language-model provider: its OpenAI-compatible model list
// ("{base}/models"), or the one on-device model.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen::llm {

// The command behind the Post Process page's model list. Errors are the texts it shows.
Result<std::vector<std::string>> fetch_post_process_models(AppHandle& app, const std::string& provider_id);
// The same over a settings record already loaded.
Result<std::vector<std::string>> fetch_post_process_models(const AppSettings& settings,
                                                           const std::string& provider_id);

// The request alone (steps after the provider and key checks): GET "{base}/models" with the key
// exactly as stored.
Result<std::vector<std::string>> list_provider_models(const PostProcessProvider& provider,
                                                      const std::string& api_key);

// The names of a model-list reply in reply order: the `id` (else `name`) of each object in a
// `data` array, or the strings of a top-level array; anything else gives none.
std::vector<std::string> model_names_from_reply(const nlohmann::json& reply);

}  // namespace parlen::llm
