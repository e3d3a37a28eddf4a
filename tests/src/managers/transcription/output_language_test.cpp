// The language a batch transcript is cleaned as, with a generated multilingual whisper model
// that detects the language itself: with nothing else to go by, the model's detection decides.

#include <gtest/gtest.h>

#include <algorithm>

#include "src/managers/transcription/backend_init.h"
#include "tests/speech/models/whisper/whisper_fixture.h"
#include "tests/src/managers/history/log_capture.h"
#include "tests/src/managers/transcription/transcription_test_env.h"

namespace parlen::testing {
namespace {

class OutputLanguage : public TranscriptionTestEnv {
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
    ASSERT_TRUE(m.multilingual && m.lang_detect);
    ASSERT_TRUE(whisper_test::write_gguf(m, (models() / "tiny-multi.gguf").string()));
  }

  // The evidence line of one batch run with `selected` as the chosen language.
  std::string evidence_for(const std::string& selected) {
    set_settings([&](AppSettings& s) {
      s.selected_language = selected;
      s.selected_model = "tiny-multi";
    });
    auto created = ModelManager::create(*app_);
    EXPECT_TRUE(created.ok());
    models_ = created.value();
    manager_ = TranscriptionManager::create(*app_, models_);
    EXPECT_TRUE(manager_->load_model("tiny-multi").ok());
    LogCapture log;
    auto text = manager_->transcribe_samples(whisper_test::test_audio(1.0));
    EXPECT_TRUE(text.ok()) << text.error();
    manager_.reset();
    for (const std::string& line : log.lines()) {
      const auto at = line.find("Output language evidence: ");
      if (at != std::string::npos) return line.substr(at + std::string("Output language evidence: ").size());
    }
    return "no evidence line";
  }
};

TEST_F(OutputLanguage, AnAutomaticChoiceTakesTheLanguageTheModelDetected) {
  const std::string evidence = evidence_for("auto");
  ASSERT_TRUE(evidence.starts_with("ModelDetected(\"")) << evidence;
  const std::string code = evidence.substr(15, evidence.size() - 17);
  const auto& table = whisper_test::language_table();
  EXPECT_NE(std::find(table.begin(), table.end(), code), table.end()) << evidence;
}

TEST_F(OutputLanguage, AChosenLanguageIsNotOverruledByTheDetection) {
  EXPECT_EQ(evidence_for("de"), "UserSelected(\"de\")");
}

}  // namespace
}  // namespace parlen::testing
