/*
 * Edits the post-processing part of the settings: providers with their URLs, keys and models, the
 * list of prompts, and the custom words. Most handlers pass an edit to one helper that loads the
 * record, lets the edit refuse it or change it, and saves only on success, so a refused call
 * writes nothing. API keys get extra care, because their storage can fail separately from the
 * settings record. Edits are checked against existing ids, which keeps selections and per-provider
 * maps from naming something unknown.
 */
#include "src/lib/commands/post_process_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "src/lib/commands/command_support.h"
#include "src/llm_client/model_list.h"
#include "src/settings/settings_store.h"

namespace parlen::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kPromptPrefix = "prompt_";

std::string provider_not_found(std::string_view id) {
  return fmt::format("Provider '{}' not found", id);
}
std::string prompt_not_found(std::string_view id) {
  return fmt::format("Prompt with id '{}' not found", id);
}

// Returns a pointer into the settings record, or null when the id is unknown. It stays valid only
// while that record lives and its provider list is not resized. With duplicate ids the first one
// is found.
PostProcessProvider* find_provider(AppSettings& settings, std::string_view id) {
  auto it = std::find_if(settings.post_process_providers.begin(), settings.post_process_providers.end(),
                         [&](const PostProcessProvider& p) { return p.id == id; });
  return it == settings.post_process_providers.end() ? nullptr : &*it;
}

// The same lifetime rule holds here: adding or erasing prompts invalidates the pointer.
LLMPrompt* find_prompt(AppSettings& settings, std::string_view id) {
  auto it = std::find_if(settings.post_process_prompts.begin(), settings.post_process_prompts.end(),
                         [&](const LLMPrompt& p) { return p.id == id; });
  return it == settings.post_process_prompts.end() ? nullptr : &*it;
}

// Loads the settings, runs `edit` (which refuses with an error text or edits the record) and
// saves them when it did not refuse.
CommandReply edit_settings(AppHandle& app, const std::function<Status(AppSettings&)>& edit) {
  AppSettings settings = load_stored_settings(app);
  // The edit works on a local record, so one that changes some fields and then refuses leaves
  // nothing half-stored.
  if (auto edited = edit(settings); !edited) return make_error(edited.error());
  if (auto saved = save_settings(app, settings); !saved) return make_error(saved.error());
  return null_reply();
}

// The provider-keyed map setters share their check.
template <class Map>
void install_provider_map_setter(CommandTable& table, const char* command, const char* key,
                                 Map AppSettings::*field) {
  // The outer lambda copies the raw pointers `command` and `key`, so callers must pass strings
  // that live as long as the table, such as literals. The inner one may capture by reference, as
  // edit_settings runs it before returning.
  install(table, command, [=](AppHandle& app, const json& args) -> CommandReply {
    const std::string provider = args.at("providerId").get<std::string>();
    const std::string value = args.at(key).get<std::string>();
    return edit_settings(app, [&](AppSettings& s) -> Status {
      // The check must precede the assignment, because operator[] would create an entry for an
      // unknown provider.
      if (!find_provider(s, provider)) return make_error(provider_not_found(provider));
      (s.*field)[provider] = value;
      return {};
    });
  });
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Builds an id from the current time but moves past every numbered id already in the list, so two
// prompts added in the same millisecond, or after the clock was set back, still differ. With now
// 1000 and the ids prompt_1500 and prompt_abc, the first raises next to 1501, the second is
// skipped, and the result is prompt_1501.
std::string next_prompt_id(const std::vector<LLMPrompt>& prompts, int64_t now) {
  int64_t next = now;
  for (const LLMPrompt& prompt : prompts) {
    std::string_view id = prompt.id;
    if (!id.starts_with(kPromptPrefix)) continue;
    std::string_view digits = id.substr(kPromptPrefix.size());
    // Eighteen digits always fit in an int64_t, so stoll cannot throw out_of_range and the + 1
    // cannot overflow. Ids with longer or non-numeric endings have no influence on the result.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    next = std::max<int64_t>(next, std::stoll(std::string(digits)) + 1);
  }
  return fmt::format("{}{}", kPromptPrefix, next);
}

void install_post_process_commands(CommandTable& table) {
  install(table, "change_post_process_base_url_setting",
          [](AppHandle& app, const json& args) -> CommandReply {
            const std::string id = args.at("providerId").get<std::string>();
            const std::string base_url = args.at("baseUrl").get<std::string>();
            return edit_settings(app, [&](AppSettings& s) -> Status {
              PostProcessProvider* provider = find_provider(s, id);
              if (!provider) return make_error(provider_not_found(id));
              // The test is on the fixed id, while the error shows the label the user knows.
              if (provider->id != "custom")
                return make_error(
                    fmt::format("Provider '{}' does not allow editing the base URL", provider->label));
              provider->base_url = base_url;
              return {};
            });
          });
  install(table, "change_post_process_api_key_setting", [](AppHandle& app, const json& args) -> CommandReply {
    const std::string provider = args.at("providerId").get<std::string>();
    const std::string key = args.at("apiKey").get<std::string>();
    // Written inside the edit and read after the save; the edit runs synchronously, so the value
    // is settled by then.
    bool unchanged = false;
    CommandReply reply = edit_settings(app, [&](AppSettings& s) -> Status {
      if (!find_provider(s, provider)) return make_error(provider_not_found(provider));
      std::string& held = s.post_process_api_keys[provider];
      // The comparison has to come before the assignment. For a provider with no entry, operator[]
      // has just made an empty string, so storing an empty key there counts as unchanged.
      unchanged = held == key;
      held = key;
      return {};
    });
    // Saving again a key the keyring did not take asks the keyring once more (a changed key
    // goes to it anyway).
    if (reply.ok() && unchanged) retry_unsaved_api_key(app, provider);
    return reply;
  });
  install(table, "get_api_key_storage_notices", [](AppHandle& app, const json&) -> CommandReply {
    ordered_json notices = ordered_json::object();
    // An empty object, and not null, means there are no notices.
    for (const auto& [provider, reason] : unsaved_api_keys(app)) notices[provider] = reason;
    return notices;
  });
  install_provider_map_setter(table, "change_post_process_model_setting", "model",
                              &AppSettings::post_process_models);
  install(table, "set_post_process_provider", [](AppHandle& app, const json& args) -> CommandReply {
    const std::string id = args.at("providerId").get<std::string>();
    return edit_settings(app, [&](AppSettings& s) -> Status {
      if (!find_provider(s, id)) return make_error(provider_not_found(id));
      s.post_process_provider_id = id;
      return {};
    });
  });
  install(table, "fetch_post_process_models", [](AppHandle& app, const json& args) -> CommandReply {
    (void)wait_for_stored_api_keys(app);
    // The request may need a stored key, so the wait above comes first.
    auto names = llm::fetch_post_process_models(app, args.at("providerId").get<std::string>());
    if (!names) return make_error(names.error());
    return ordered_json(*names);
  });
  install(table, "add_post_process_prompt", [](AppHandle& app, const json& args) -> CommandReply {
    // Does not use edit_settings because the new prompt, with its generated id, is needed again
    // for the reply.
    AppSettings settings = load_stored_settings(app);
    LLMPrompt prompt{next_prompt_id(settings.post_process_prompts, now_ms()),
                     args.at("name").get<std::string>(), args.at("prompt").get<std::string>()};
    settings.post_process_prompts.push_back(prompt);
    if (auto saved = save_settings(app, settings); !saved) return make_error(saved.error());
    // The reply is built only after the save succeeded, so the page is not given the id of a
    // prompt that was not stored.
    return ordered_json{{"id", prompt.id}, {"name", prompt.name}, {"prompt", prompt.prompt}};
  });
  install(table, "update_post_process_prompt", [](AppHandle& app, const json& args) -> CommandReply {
    const std::string id = args.at("id").get<std::string>();
    return edit_settings(app, [&](AppSettings& s) -> Status {
      LLMPrompt* prompt = find_prompt(s, id);
      if (!prompt) return make_error(prompt_not_found(id));
      prompt->name = args.at("name").get<std::string>();
      prompt->prompt = args.at("prompt").get<std::string>();
      return {};
    });
  });
  install(table, "delete_post_process_prompt", [](AppHandle& app, const json& args) -> CommandReply {
    const std::string id = args.at("id").get<std::string>();
    return edit_settings(app, [&](AppSettings& s) -> Status {
      auto& prompts = s.post_process_prompts;
      // This comes before the id is looked up, so with a single prompt left even an unknown id
      // gets this message.
      if (prompts.size() <= 1) return make_error("Cannot delete the last prompt");
      const size_t before = prompts.size();
      std::erase_if(prompts, [&](const LLMPrompt& p) { return p.id == id; });
      // An unchanged size shows that the id matched nothing; returning an error here also skips
      // the save.
      if (prompts.size() == before) return make_error(prompt_not_found(id));
      // A selection must not point at a deleted prompt. With prompts a, b, c and b selected,
      // deleting b selects a; deleting c leaves b selected. The list can be empty here only if all
      // its prompts shared the deleted id, and then the selection is cleared.
      if (s.post_process_selected_prompt_id == id)
        s.post_process_selected_prompt_id =
            prompts.empty() ? std::nullopt : std::optional<std::string>(prompts.front().id);
      return {};
    });
  });
  install(table, "set_post_process_selected_prompt", [](AppHandle& app, const json& args) -> CommandReply {
    const std::string id = args.at("id").get<std::string>();
    return edit_settings(app, [&](AppSettings& s) -> Status {
      if (!find_prompt(s, id)) return make_error(prompt_not_found(id));
      s.post_process_selected_prompt_id = id;
      return {};
    });
  });
  install(table, "update_custom_words", [](AppHandle& app, const json& args) -> CommandReply {
    auto words = args.at("words").get<std::vector<std::string>>();
    return edit_settings(app, [&](AppSettings& s) -> Status {
      // Replaces the whole list, so the page must send every word it wants kept. Moving is fine
      // because the edit runs once.
      s.custom_words = std::move(words);
      return {};
    });
  });
}

}  // namespace parlen::commands
