#pragma once
// The post-processing provider and prompt commands of the Post Process section: each edits
// the stored providers, keys, models, prompts or custom words after its existence checks.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/lib/invoke/command_table.h"
#include "src/settings/settings_types.h"

namespace parlen::commands {

// The id of a new prompt: "prompt_" and the current milliseconds since 1970, or one more than
// the largest such id already in the list when the clock has not moved past it, so two prompts
// added within one millisecond still differ.
std::string next_prompt_id(const std::vector<LLMPrompt>& prompts, int64_t now_ms);

// The model-list request of a provider, owned by the language-model client. The client
// registers it in the managed state; until then fetch_post_process_models answers
// kProviderModelListUnavailable once the provider and key checks have passed.
struct ProviderModelLister {
  std::function<Result<std::vector<std::string>>(const PostProcessProvider& provider,
                                                 const std::string& api_key)>
      list_models;
};

inline constexpr const char* kProviderModelListUnavailable =
    "Listing a provider's models is not available in this build yet: the language-model client is not "
    "connected";

void install_post_process_commands(CommandTable& table);

}  // namespace parlen::commands
