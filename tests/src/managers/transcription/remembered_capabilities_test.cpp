// What the speech library makes of a model, learnt when it loads, is known at the next start
// before the model loads again: an older whisper file says nothing of its languages, so the
// General section's language and translation rows once showed only after a load.

#include <gtest/gtest.h>

#include "src/managers/transcription/backend_init.h"
#include "tests/speech/models/whisper/whisper_fixture.h"
#include "tests/src/managers/transcription/transcription_test_env.h"

namespace parlen::testing {
namespace {

class RememberedCapabilities : public TranscriptionTestEnv {
 protected:
  void SetUp() override {
    TranscriptionTestEnv::SetUp();
    init_speech_library_backends();
    whisper_test::TinyWhisper m;
    m.d = 16;
    m.enc_layers = 1;
    m.dec_layers = 1;
    m.ffn = 32;
    m.text_ctx = 12;
    ASSERT_TRUE(whisper_test::write_legacy_bin(m, (models() / "my-whisper.bin").string()));
  }

  // The registry's record of the model as a fresh start of the application builds it.
  ModelInfo after_a_start() {
    manager_.reset();
    auto created = ModelManager::create(*app_);
    EXPECT_TRUE(created.ok());
    models_ = created.value();
    return models_->get_model_info("my-whisper").value_or(ModelInfo{});
  }
};

TEST_F(RememberedCapabilities, ALoadedModelsLanguagesAndTranslationAreKnownAtTheNextStart) {
  const ModelInfo first = after_a_start();
  ASSERT_EQ(first.id, "my-whisper");
  EXPECT_FALSE(first.supports_translation);
  EXPECT_TRUE(first.supported_languages.empty());

  manager_ = TranscriptionManager::create(*app_, models_);
  ASSERT_TRUE(manager_->load_model("my-whisper").ok());
  const ModelInfo loaded = *models_->get_model_info("my-whisper");
  EXPECT_TRUE(loaded.supports_translation);
  EXPECT_TRUE(loaded.supports_language_selection);

  // The next start, before any load: as the load left it.
  const ModelInfo restarted = after_a_start();
  EXPECT_TRUE(restarted.supports_translation);
  EXPECT_TRUE(restarted.supports_language_selection);
  EXPECT_EQ(restarted.supported_languages, loaded.supported_languages);
  EXPECT_EQ(restarted.supports_language_detection, loaded.supports_language_detection);

  // Another file under the same name is not the model that was loaded.
  whisper_test::TinyWhisper english;
  english.multilingual = false;
  english.d = 16;
  english.enc_layers = 1;
  english.dec_layers = 1;
  english.ffn = 32;
  english.text_ctx = 12;
  ASSERT_TRUE(whisper_test::write_legacy_bin(english, (models() / "my-whisper.bin").string()));
  const ModelInfo replaced = after_a_start();
  EXPECT_FALSE(replaced.supports_translation);
  EXPECT_TRUE(replaced.supported_languages.empty());
}

}  // namespace
}  // namespace parlen::testing
