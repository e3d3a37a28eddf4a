#pragma once
// The default settings record. Every call builds new values; nothing is shared.

#include <map>
#include <string>
#include <vector>

#include "src/settings/settings_types.h"

namespace parlen {

AppSettings build_default_settings();

std::map<std::string, ShortcutBinding> default_bindings();
std::vector<PostProcessProvider> build_default_post_process_providers();
SecretMap default_post_process_api_keys();
std::map<std::string, std::string> default_post_process_models();
std::vector<LLMPrompt> default_post_process_prompts();

// The model a provider is given when none is chosen: the on-device provider has only one.
std::string default_model_for_provider(const std::string& provider_id);

}  // namespace parlen
