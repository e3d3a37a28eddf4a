// The provider and prompt commands: existence checks, what each stores, and prompt ids that stay
// unique within one millisecond.

#include <gtest/gtest.h>

#include "platform/fake/secrets/fake_secret_store.h"
#include "src/lib/commands/post_process_commands.h"
#include "tests/src/lib/commands/command_fixture.h"
#include "tests/support/file_text.h"

namespace parlen::testing_commands {
namespace {

using nlohmann::ordered_json;

class PostProcessCommands : public CommandFixture {};

// One call that must fail, with the exact error text the page receives.
struct RefusalCase {
  const char* command;
  const char* body;
  const char* error;
};

TEST_F(PostProcessCommands, RefusalsNameWhatIsMissingAndStoreNothing) {
  // Leaves a single prompt, which makes the delete case below hit the last-prompt rule. Its id
  // does not exist, so the expected error also shows that the count is checked before the id.
  change([](AppSettings& s) { s.post_process_prompts = {{"only", "Only", "text"}}; });
  const AppSettings before = settings();
  // Providers are looked up by id and matched by case: "openai" is found and the message shows its
  // label 'OpenAI', while sending "OpenAI" as the id finds nothing.
  const RefusalCase cases[] = {
      {"change_post_process_base_url_setting", R"({"providerId": "openai", "baseUrl": "http://x"})",
       "Provider 'OpenAI' does not allow editing the base URL"},
      {"change_post_process_base_url_setting", R"({"providerId": "nope", "baseUrl": "http://x"})",
       "Provider 'nope' not found"},
      {"change_post_process_api_key_setting", R"({"providerId": "nope", "apiKey": "k"})",
       "Provider 'nope' not found"},
      {"change_post_process_model_setting", R"({"providerId": "nope", "model": "m"})",
       "Provider 'nope' not found"},
      {"set_post_process_provider", R"({"providerId": "OpenAI"})", "Provider 'OpenAI' not found"},
      {"update_post_process_prompt", R"({"id": "gone", "name": "n", "prompt": "p"})",
       "Prompt with id 'gone' not found"},
      {"delete_post_process_prompt", R"({"id": "no-such-id"})", "Cannot delete the last prompt"},
      {"set_post_process_selected_prompt", R"({"id": "gone"})", "Prompt with id 'gone' not found"},
  };
  for (const auto& c : cases) {
    const Answer answer = call(c.command, c.body);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, c.error) << c.command;
  }
  // Compares the complete settings, so a command that changed something before refusing would be
  // caught here.
  EXPECT_EQ(settings(), before);
}

TEST_F(PostProcessCommands, ProviderFieldsAreStoredAsGiven) {
  // The custom provider takes a new base URL, even an empty one, where "openai" is refused in the
  // test above.
  ASSERT_TRUE(call("change_post_process_base_url_setting", R"({"providerId": "custom", "baseUrl": ""})").ok);
  ASSERT_TRUE(call("change_post_process_api_key_setting", R"({"providerId": "openai", "apiKey": ""})").ok);
  ASSERT_TRUE(
      call("change_post_process_model_setting", R"({"providerId": "openai", "model": " gpt x "})").ok);
  ASSERT_TRUE(call("set_post_process_provider", R"({"providerId": "custom"})").ok);
  const AppSettings s = settings();
  for (const auto& provider : s.post_process_providers)
    if (provider.id == "custom") {
      EXPECT_EQ(provider.base_url, "");
    }
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "");
  // The spaces around the model name are kept; nothing is trimmed on the way to the store.
  EXPECT_EQ(s.post_process_models.at("openai"), " gpt x ");
  EXPECT_EQ(s.post_process_provider_id, "custom");
}

// Through the dispatch: a key the keyring does not take is named by the notices, with why, and
// kept out of the settings file; saving the same key again, once the keyring can take it,
// stores it there and the notice goes.
TEST_F(PostProcessCommands, AKeyTheKeyringDidNotTakeIsNamedAndSavedAgainOnRequest) {
  // The test keeps its own pointer to the keyring, so it can change the keyring's behaviour and
  // read its contents while the settings store is using it.
  auto keyring = std::make_shared<FakeSecretStore>();
  keyring->set_keyring(FakeSecretStore::Keyring::PromptDeclined);
  configure_settings_store(*app_, SettingsStoreOptions{.secrets = keyring});
  const char* save = R"({"providerId": "openai", "apiKey": "sk-typed"})";
  ASSERT_TRUE(call("change_post_process_api_key_setting", save).ok);
  // The save is answered before the keyring has finished, so the test waits, for up to 60 seconds,
  // before it looks at the notices.
  ASSERT_TRUE(wait_for_secret_store(std::chrono::seconds(60)));
  EXPECT_EQ(call("get_api_key_storage_notices").value,
            (ordered_json{{"openai", "the prompt was dismissed"}}));
  // The key stays usable in this run although the keyring declined it; the next line shows that it
  // was not written to the settings file as plain text.
  EXPECT_EQ(settings().post_process_api_keys.at("openai"), "sk-typed");
  EXPECT_EQ(parlen_test::file_text(dir_ / "settings_store.json").find("sk-typed"), std::string::npos);

  keyring->set_keyring(FakeSecretStore::Keyring::PromptAccepted);
  // The same key is sent again. Skipping the save because the value has not changed would leave
  // the key out of the keyring and the notice in place.
  ASSERT_TRUE(call("change_post_process_api_key_setting", save).ok);
  ASSERT_TRUE(wait_for_secret_store(std::chrono::seconds(60)));
  EXPECT_EQ(call("get_api_key_storage_notices").value, ordered_json::object());
  EXPECT_EQ(keyring->secrets().at("openai"), "sk-typed");
  // One prompting call for each of the two saves, so the store does not go back to the user by
  // itself after a declined prompt.
  EXPECT_EQ(keyring->prompting_store_calls(), 2);
}

TEST_F(PostProcessCommands, PromptsAddedInOneMillisecondGetDistinctIds) {
  const std::vector<LLMPrompt> prompts = {{"prompt_1000", "a", "x"},
                                          {"default_improve_transcriptions", "d", "y"}};
  // The id takes the larger of the clock and one above the highest number in use. With 1000 taken,
  // the times 999 and 1000 both give 1001, which also covers a clock that has gone back, and 5000
  // is used as it is.
  EXPECT_EQ(commands::next_prompt_id(prompts, 999), "prompt_1001");
  EXPECT_EQ(commands::next_prompt_id(prompts, 1000), "prompt_1001");
  EXPECT_EQ(commands::next_prompt_id(prompts, 5000), "prompt_5000");
  // Twenty nines do not fit in 64 bits, so that id is passed over like one without a number, and
  // the clock value 7 is used.
  EXPECT_EQ(commands::next_prompt_id({{"prompt_99999999999999999999", "huge", ""}}, 7), "prompt_7");

  // Empty names and texts are accepted. The two calls may fall within the same millisecond, where
  // the time alone would give both prompts one id.
  const Answer first = call("add_post_process_prompt", R"({"name": "", "prompt": ""})");
  const Answer second = call("add_post_process_prompt", R"({"name": "", "prompt": ""})");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.value["id"], second.value["id"]);
  EXPECT_TRUE(first.value["id"].get<std::string>().starts_with("prompt_"));
  EXPECT_EQ(first.value, (ordered_json{{"id", first.value["id"]}, {"name", ""}, {"prompt", ""}}));
  // New prompts go to the end of the list, so the last one is from the second call.
  EXPECT_EQ(settings().post_process_prompts.back().id, second.value["id"]);
}

TEST_F(PostProcessCommands, DeletingTheSelectedPromptSelectsTheFirstLeft) {
  change([](AppSettings& s) {
    s.post_process_prompts = {{"a", "A", "1"}, {"b", "B", "2"}, {"c", "C", "3"}};
    s.post_process_selected_prompt_id = "a";
  });
  ASSERT_TRUE(call("delete_post_process_prompt", R"({"id": "a"})").ok);
  // The selection must not keep the id of a deleted prompt; with "a" gone, "b" is now first in the
  // list.
  EXPECT_EQ(settings().post_process_selected_prompt_id, "b");
  ASSERT_TRUE(call("update_post_process_prompt", R"({"id": "c", "name": "Z", "prompt": "9"})").ok);
  // The update replaces the prompt where it stands: "c" is still last, with its id unchanged.
  EXPECT_EQ(settings().post_process_prompts.back(), (LLMPrompt{"c", "Z", "9"}));
  ASSERT_TRUE(call("set_post_process_selected_prompt", R"({"id": "c"})").ok);
  EXPECT_EQ(settings().post_process_selected_prompt_id, "c");
}

TEST_F(PostProcessCommands, CustomWordsAreReplacedWhole) {
  ASSERT_TRUE(call("update_custom_words", R"({"words": ["b", "a", "b", ""]})").ok);
  // Order, the repeated "b" and the empty word all survive, as the list is stored without sorting
  // or filtering.
  EXPECT_EQ(settings().custom_words, (std::vector<std::string>{"b", "a", "b", ""}));
  ASSERT_TRUE(call("update_custom_words", R"({"words": []})").ok);
  EXPECT_TRUE(settings().custom_words.empty());
}

TEST_F(PostProcessCommands, ModelListChecksProviderAndKeyBeforeAskingTheProvider) {
  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId": "nope"})").value,
            "Provider 'nope' not found");
  // Three spaces count as no key, so the command answers with this error and makes no request to
  // the provider.
  change([](AppSettings& s) { s.post_process_api_keys["openai"] = "   "; });
  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId": "openai"})").value,
            "API key is required for OpenAI. Please add an API key to list available models.");
}

}  // namespace
}  // namespace parlen::testing_commands
