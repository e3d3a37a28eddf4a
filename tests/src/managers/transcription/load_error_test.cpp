// A model the speech library cannot load is named by its own family in the error the
// application gives: the architecture its file declares, whisper for a file that declares none.
#include <gtest/gtest.h>

#include <string>

#include "src/managers/transcription/backend_init.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/src/managers/transcription/transcription_test_env.h"

namespace parlen::testing {
namespace {

class SpeechLibraryLoadError : public TranscriptionTestEnv {};

TEST_F(SpeechLibraryLoadError, NamesTheFamilyTheFileDeclares) {
  init_speech_library_backends();
  struct Case {
    const char* architecture;
    const char* family;
  };
  for (const Case& c : {Case{"canary", "canary"}, Case{"parakeet", "parakeet"}, Case{"moss", "moss"},
                        Case{"whisper", "whisper"}}) {
    SCOPED_TRACE(c.architecture);
    // The file declares its family and holds no tensors, so the family's own load refuses it.
    speech_test::GgufFixture f;
    f.set_str("general.architecture", c.architecture);
    const std::string id = std::string("broken-") + c.architecture;
    ASSERT_TRUE(f.write((models() / (id + ".gguf")).string()));
    auto created = ModelManager::create(*app_);
    ASSERT_TRUE(created.ok()) << created.error();
    models_ = created.value();
    manager_ = TranscriptionManager::create(*app_, models_);
    const Status loaded = manager_->load_model(id);
    ASSERT_FALSE(loaded.ok());
    const std::string prefix = std::string("Failed to load ") + c.family + " model " + id + ": ";
    EXPECT_EQ(loaded.error().substr(0, prefix.size()), prefix) << loaded.error();
    manager_.reset();
  }
}

}  // namespace
}  // namespace parlen::testing
