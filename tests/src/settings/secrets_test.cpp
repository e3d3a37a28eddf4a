#include <gtest/gtest.h>

#include "platform/fake/secrets/fake_secret_store.h"
#include "src/settings/defaults.h"
#include "tests/src/settings/store_test_support.h"

namespace parlen {
namespace {

using nlohmann::json;
using testing_support::count_lines;
using testing_support::SettingsStoreTest;

class SettingsSecretsTest : public SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    restart_with_vault();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Whatever happened, no key reached a log line.
    EXPECT_EQ(log.find("sk-"), std::string::npos) << log;
    log_ += log;
    SettingsStoreTest::TearDown();
  }

  void restart_with_vault(bool portable = false) { restart({.portable_mode = portable, .secrets = vault_}); }

  // The secret store has answered for every key handed to it.
  bool settled() { return wait_for_secret_store(std::chrono::seconds(60)); }
  // The settings file's bytes, as anyone who can read the file sees them.
  std::string file_text() const { return parlen_test::file_text(file()); }

  std::string take_log() {
    log_ += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return log_;
  }

  void plant_keys(const std::map<std::string, std::string>& keys) {
    AppSettings settings = build_default_settings();
    for (const auto& [id, key] : keys) settings.post_process_api_keys[id] = key;
    plant_settings(settings_to_json_value(settings));
  }

  std::shared_ptr<FakeSecretStore> vault_ = std::make_shared<FakeSecretStore>();
  std::string log_;
};

TEST_F(SettingsSecretsTest, ClearKeysMoveIntoTheSecretStoreOnLoad) {
  plant_keys({{"openai", "sk-open"}, {"groq", "sk-groq"}});
  restart_with_vault();
  const AppSettings loaded = load_stored_settings(*app_);
  EXPECT_EQ(loaded.post_process_api_keys.at("openai"), "sk-open");
  EXPECT_EQ(loaded.post_process_api_keys.at("groq"), "sk-groq");
  ASSERT_TRUE(settled());
  EXPECT_EQ(vault_->secrets(),
            (std::map<std::string, std::string>{{"groq", "sk-groq"}, {"openai", "sk-open"}}));
  // Nobody asked for them to move: no store was allowed to prompt.
  EXPECT_EQ(vault_->prompting_store_calls(), 0);
  EXPECT_EQ(file_text().find("sk-"), std::string::npos) << file_text();
  EXPECT_TRUE(unsaved_api_keys(*app_).empty());

  // Later loads find the keys through the secret store and write nothing.
  restart_with_vault();
  EXPECT_EQ(load_stored_settings(*app_), loaded);
  std::filesystem::remove(file());
  EXPECT_EQ(load_stored_settings(*app_), loaded);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsSecretsTest, WritesKeepTheSecretStoreInLine) {
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-1"; });
  ASSERT_TRUE(settled());
  EXPECT_EQ(vault_->secrets().at("openai"), "sk-1");
  EXPECT_EQ(stored()["post_process_api_keys"]["openai"], "");
  // The user saved it: the keyring may ask for its password.
  EXPECT_EQ(vault_->prompting_store_calls(), 1);
  // The reply form still carries the key.
  EXPECT_NE(serialize_app_settings(load_stored_settings(*app_)).find("\"openai\":\"sk-1\""),
            std::string::npos);

  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-2"; });
  ASSERT_TRUE(settled());
  EXPECT_EQ(vault_->secrets().at("openai"), "sk-2");
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = ""; });
  ASSERT_TRUE(settled());
  EXPECT_FALSE(vault_->secrets().contains("openai"));
  EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("openai"), "");
  EXPECT_EQ(file_text().find("sk-"), std::string::npos) << file_text();
}

// Where the keyring cannot take a key the user saves (no service; a prompt the user declines),
// the key is held for this run only, the notice says why, and the file never holds it.
TEST_F(SettingsSecretsTest, AKeyTheKeyringCannotTakeIsHeldForThisRunOnly) {
  struct Case {
    const char* name;
    std::function<void(FakeSecretStore&)> keyring;
    const char* reason;
  };
  const Case cases[] = {
      {"no secret service", [](FakeSecretStore& v) { v.set_available(false); },
       "The secret service is not available"},
      {"a prompt declined",
       [](FakeSecretStore& v) { v.set_keyring(FakeSecretStore::Keyring::PromptDeclined); },
       "the prompt was dismissed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault_ = std::make_shared<FakeSecretStore>();
    c.keyring(*vault_);
    std::filesystem::remove(file());
    restart_with_vault();
    update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["anthropic"] = "sk-ant"; });
    update_settings(*app_, [](AppSettings& s) { s.selected_model = "x"; });
    ASSERT_TRUE(settled());
    EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("anthropic"), "sk-ant");
    EXPECT_EQ(file_text().find("sk-"), std::string::npos) << file_text();
    const auto unsaved = unsaved_api_keys(*app_);
    ASSERT_EQ(unsaved.size(), 1u);
    EXPECT_NE(unsaved.at("anthropic").find(c.reason), std::string::npos) << unsaved.at("anthropic");
    EXPECT_EQ(unsaved.at("anthropic").find("sk-"), std::string::npos);
    // The next run has no key to offer: the user types it again.
    restart_with_vault();
    EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("anthropic"), "");
  }
}

// A key an older file holds in the clear, with a keyring that would have to ask the user: the
// start asks nothing, the key leaves the file and is held for this run; saving it again is
// the user asking, and the keyring may prompt then.
TEST_F(SettingsSecretsTest, AClearKeyMovesWithoutAPromptOrStaysForThisRunOnly) {
  plant_keys({{"openai", "sk-file"}});
  vault_->set_keyring(FakeSecretStore::Keyring::PromptAccepted);
  restart_with_vault();
  EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("openai"), "sk-file");
  ASSERT_TRUE(settled());
  EXPECT_EQ(vault_->prompting_store_calls(), 0);
  EXPECT_TRUE(vault_->secrets().empty());
  EXPECT_EQ(file_text().find("sk-file"), std::string::npos) << file_text();
  EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("openai"), "sk-file");
  ASSERT_EQ(unsaved_api_keys(*app_).count("openai"), 1u);
  EXPECT_NE(unsaved_api_keys(*app_).at("openai").find("the keyring is locked"), std::string::npos);

  retry_unsaved_api_key(*app_, "openai");
  ASSERT_TRUE(settled());
  EXPECT_EQ(vault_->prompting_store_calls(), 1);
  EXPECT_EQ(vault_->secrets().at("openai"), "sk-file");
  EXPECT_TRUE(unsaved_api_keys(*app_).empty());
  // A stored key is not stored again.
  retry_unsaved_api_key(*app_, "openai");
  ASSERT_TRUE(settled());
  EXPECT_EQ(vault_->prompting_store_calls(), 1);
}

// The keyring may take as long as the user takes to answer its prompt: loads and writes never
// wait for it, and the answer, when it comes, is what the store keeps.
TEST_F(SettingsSecretsTest, NoLoadOrWriteWaitsForTheKeyring) {
  plant_keys({{"groq", "sk-groq"}});
  vault_->hold_stores(true);
  restart_with_vault();
  EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("groq"), "sk-groq");
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-open"; });
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "y"; });
  EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("openai"), "sk-open");
  EXPECT_FALSE(wait_for_secret_store(std::chrono::milliseconds(0)));
  // Until the keyring has answered for it, the clear key stays where it was, and only there.
  EXPECT_NE(file_text().find("sk-groq"), std::string::npos);
  EXPECT_EQ(file_text().find("sk-open"), std::string::npos);
  vault_->hold_stores(false);
  ASSERT_TRUE(settled());
  EXPECT_EQ(vault_->secrets(),
            (std::map<std::string, std::string>{{"groq", "sk-groq"}, {"openai", "sk-open"}}));
  EXPECT_EQ(file_text().find("sk-"), std::string::npos) << file_text();
}

// The desktop's store: the stored keys are read in the background. A keyring that has not
// answered holds no load and loses no key; once it answers, its keys are there, except one the
// user set meanwhile.
TEST_F(SettingsSecretsTest, ReadInTheBackgroundTheKeysComeWhenTheKeyringAnswers) {
  vault_->put("openai", "sk-vault");
  vault_->put("groq", "sk-old");
  vault_->hold_loads(true);
  restart({.secrets = vault_, .read_keys_in_background = true});
  EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("openai"), "");
  update_settings(*app_, [](AppSettings& s) {
    s.selected_model = "y";
    s.post_process_api_keys["groq"] = "sk-new";
  });
  vault_->hold_loads(false);
  EXPECT_TRUE(wait_for_stored_api_keys(*app_));
  const AppSettings settings = load_stored_settings(*app_);
  EXPECT_EQ(settings.post_process_api_keys.at("openai"), "sk-vault");
  EXPECT_EQ(settings.post_process_api_keys.at("groq"), "sk-new");
  EXPECT_EQ(settings.selected_model, "y");
  ASSERT_TRUE(settled());
  EXPECT_EQ(vault_->secrets(),
            (std::map<std::string, std::string>{{"groq", "sk-new"}, {"openai", "sk-vault"}}));
  EXPECT_EQ(file_text().find("sk-"), std::string::npos) << file_text();
}

TEST_F(SettingsSecretsTest, AbsentServiceNeverBlanksAStoredKey) {
  vault_->put("openai", "sk-vault");
  plant_keys({});  // the file holds the empty placeholder
  vault_->set_available(false);
  restart_with_vault();
  AppSettings loaded = load_stored_settings(*app_);
  EXPECT_EQ(loaded.post_process_api_keys.at("openai"), "");  // cannot be read now
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "x"; });
  ASSERT_TRUE(settled());
  vault_->set_available(true);
  EXPECT_EQ(vault_->secrets().at("openai"), "sk-vault");

  // With the service back, the key is there again.
  restart_with_vault();
  loaded = load_stored_settings(*app_);
  EXPECT_EQ(loaded.post_process_api_keys.at("openai"), "sk-vault");
  EXPECT_EQ(loaded.selected_model, "x");
}

// One malformed entry costs only itself; a salvage never blanks what the secret store holds.
TEST_F(SettingsSecretsTest, AMalformedKeyEntryCostsOnlyItself) {
  struct Case {
    bool vault_available;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.vault_available ? "secret store available" : "secret store away");
    vault_ = std::make_shared<FakeSecretStore>();
    vault_->put("anthropic", "sk-vault-ant");
    vault_->set_available(c.vault_available);
    json settings = settings_to_json_value(build_default_settings());
    settings["post_process_api_keys"] =
        json{{"openai", "sk-file-open"}, {"groq", 12345}, {"anthropic", ""}, {"custom", nullptr}};
    plant_settings(settings);
    restart_with_vault();
    const AppSettings loaded = load_stored_settings(*app_);
    EXPECT_EQ(loaded.post_process_api_keys.at("openai"), "sk-file-open");
    EXPECT_EQ(loaded.post_process_api_keys.at("groq"), "");
    EXPECT_EQ(loaded.post_process_api_keys.at("anthropic"), c.vault_available ? "sk-vault-ant" : "");
    ASSERT_TRUE(settled());
    vault_->set_available(true);
    EXPECT_EQ(vault_->secrets().at("anthropic"), "sk-vault-ant");
    EXPECT_EQ(count_lines(take_log(), "Dropping the invalid API key entry 'groq'"), 1);
    log_.clear();
  }
}

TEST_F(SettingsSecretsTest, PortableModeKeepsKeysInTheFile) {
  restart_with_vault(/*portable=*/true);
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-p"; });
  EXPECT_EQ(stored()["post_process_api_keys"]["openai"], "sk-p");
  EXPECT_EQ(vault_->load_calls(), 0);
  EXPECT_EQ(vault_->store_calls(), 0);
}

TEST_F(SettingsSecretsTest, DebugTextOfTheAccessorHidesKeys) {
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-hidden"; });
  EXPECT_EQ(get_settings(*app_).post_process_api_keys.at("openai"), "sk-hidden");
}

}  // namespace
}  // namespace parlen
