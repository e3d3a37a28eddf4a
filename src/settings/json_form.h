#pragma once
// The text forms of the settings record:
// - the stored form, a JSON object value whose members (at every level) are kept in
//   ascending byte order of their keys, as the settings file lists them;
// - the reply form, compact JSON text with members in declaration order, sent as the
//   reply of the settings commands;
// - the debug text, the only form that hides the API keys;
// and the readers of the nested records (bindings, providers, prompts, string maps).

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/settings/settings_types.h"

namespace parlen {

// The stored form. Non-finite floats become null; the 32-bit volume is widened, so 0.3
// is stored as 0.30000001192092896. Never fails.
nlohmann::json settings_to_json_value(const AppSettings& settings);

// The reply form of a record, or an error passed on unchanged.
std::string serialize_app_settings(const AppSettings& settings);
Result<std::string> serialize_app_settings(const Result<AppSettings>& result);
// Append one record as a compact JSON object (members in declaration order).
void serialize_shortcut_binding(const ShortcutBinding& binding, std::string& out);
void serialize_llm_prompt(const LLMPrompt& prompt, std::string& out);
void serialize_post_process_provider(const PostProcessProvider& provider, std::string& out);

// The debug text: "AppSettings { settings_schema_version: 2, ... }", API keys hidden.
std::string debug_app_settings(const AppSettings& settings);
// Each provider id mapped to "[REDACTED]" when its key is set and to "" when it is empty.
std::string debug_secret_map(const SecretMap& keys);

// Readers of the nested records from a JSON value; each stops at the first error and
// returns its text.
Result<std::map<std::string, ShortcutBinding>> deserialize_bindings_map(const nlohmann::json& value);
Result<std::vector<PostProcessProvider>> deserialize_post_process_providers(const nlohmann::json& value);
Result<std::vector<LLMPrompt>> deserialize_llm_prompts(const nlohmann::json& value);
Result<std::map<std::string, std::string>> deserialize_string_map(const nlohmann::json& value);
Result<ShortcutBinding> deserialize_shortcut_binding(const nlohmann::json& value);
Result<PostProcessProvider> deserialize_post_process_provider(const nlohmann::json& value);
Result<LLMPrompt> deserialize_llm_prompt(const nlohmann::json& value);

}  // namespace parlen
