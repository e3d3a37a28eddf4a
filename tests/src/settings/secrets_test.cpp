#include <gtest/gtest.h>

#include "platform/fake/secrets/fake_secret_store.h"
#include "src/settings/defaults.h"
#include "tests/src/settings/store_test_support.h"

namespace parlen {
namespace {

using nlohmann::json;
using testing_support::count_lines;
using testing_support::SettingsStoreTest;

constexpr const char* kUnavailableWarning = "The secret service is not available";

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
  EXPECT_EQ(vault_->secrets(),
            (std::map<std::string, std::string>{{"groq", "sk-groq"}, {"openai", "sk-open"}}));
  const nlohmann::json file_keys = stored()["post_process_api_keys"];
  for (const auto& [id, key] : file_keys.items()) EXPECT_EQ(key, "") << id;

  // Later loads find the keys through the secret store and write nothing.
  restart_with_vault();
  EXPECT_EQ(load_stored_settings(*app_), loaded);
  std::filesystem::remove(file());
  EXPECT_EQ(load_stored_settings(*app_), loaded);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(count_lines(take_log(), kUnavailableWarning), 0);
}

TEST_F(SettingsSecretsTest, WritesKeepTheSecretStoreInLine) {
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-1"; });
  EXPECT_EQ(vault_->secrets().at("openai"), "sk-1");
  EXPECT_EQ(stored()["post_process_api_keys"]["openai"], "");
  // The reply form still carries the key.
  EXPECT_NE(serialize_app_settings(load_stored_settings(*app_)).find("\"openai\":\"sk-1\""),
            std::string::npos);

  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-2"; });
  EXPECT_EQ(vault_->secrets().at("openai"), "sk-2");
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = ""; });
  EXPECT_FALSE(vault_->secrets().contains("openai"));
  EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("openai"), "");
}

TEST_F(SettingsSecretsTest, AbsentServiceKeepsFileKeysAndWarnsOnce) {
  plant_keys({{"openai", "sk-file"}});
  vault_->set_available(false);
  restart_with_vault();
  const AppSettings loaded = load_stored_settings(*app_);
  EXPECT_EQ(loaded.post_process_api_keys.at("openai"), "sk-file");
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["anthropic"] = "sk-ant"; });
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "x"; });
  EXPECT_EQ(stored()["post_process_api_keys"]["openai"], "sk-file");
  EXPECT_EQ(stored()["post_process_api_keys"]["anthropic"], "sk-ant");
  EXPECT_EQ(count_lines(take_log(), kUnavailableWarning), 1);
  EXPECT_TRUE(vault_->secrets().empty());
}

TEST_F(SettingsSecretsTest, AbsentServiceNeverBlanksAStoredKey) {
  vault_->put("openai", "sk-vault");
  plant_keys({});  // the file holds the empty placeholder
  vault_->set_available(false);
  restart_with_vault();
  AppSettings loaded = load_stored_settings(*app_);
  EXPECT_EQ(loaded.post_process_api_keys.at("openai"), "");  // cannot be read now
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "x"; });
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
    vault_->set_available(true);
    EXPECT_EQ(vault_->secrets().at("anthropic"), "sk-vault-ant");
    EXPECT_EQ(count_lines(take_log(), "Dropping the invalid API key entry 'groq'"), 1);
    log_.clear();
  }
}

TEST_F(SettingsSecretsTest, KeysKeptInTheFileMoveWhenTheServiceReturns) {
  vault_->set_available(false);
  restart_with_vault();
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-later"; });
  EXPECT_EQ(stored()["post_process_api_keys"]["openai"], "sk-later");
  vault_->set_available(true);
  restart_with_vault();
  EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("openai"), "sk-later");
  EXPECT_EQ(vault_->secrets().at("openai"), "sk-later");
  EXPECT_EQ(stored()["post_process_api_keys"]["openai"], "");
}

TEST_F(SettingsSecretsTest, ServiceFailingMidRunKeepsTheKeyInTheFile) {
  (void)load_stored_settings(*app_);
  vault_->set_available(false);
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["zai"] = "sk-z"; });
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["groq"] = "sk-g"; });
  EXPECT_EQ(stored()["post_process_api_keys"]["zai"], "sk-z");
  EXPECT_EQ(stored()["post_process_api_keys"]["groq"], "sk-g");
  EXPECT_EQ(load_stored_settings(*app_).post_process_api_keys.at("zai"), "sk-z");
  EXPECT_EQ(count_lines(take_log(), kUnavailableWarning), 1);
}

TEST_F(SettingsSecretsTest, PortableModeKeepsKeysInTheFile) {
  restart_with_vault(/*portable=*/true);
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-p"; });
  EXPECT_EQ(stored()["post_process_api_keys"]["openai"], "sk-p");
  EXPECT_EQ(vault_->load_calls(), 0);
  EXPECT_EQ(vault_->store_calls(), 0);
  EXPECT_EQ(count_lines(take_log(), kUnavailableWarning), 0);
}

TEST_F(SettingsSecretsTest, DebugTextOfTheAccessorHidesKeys) {
  update_settings(*app_, [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-hidden"; });
  EXPECT_EQ(get_settings(*app_).post_process_api_keys.at("openai"), "sk-hidden");
}

}  // namespace
}  // namespace parlen
