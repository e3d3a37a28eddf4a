#include <gtest/gtest.h>

#include <fstream>

#include "engines/onnx/canary/canary_engine.h"

namespace parlen::onnx {
namespace {

const std::filesystem::path kFixtures = PARLEN_ONNX_FIXTURES_DIR;
const std::vector<float> kSecond(16000, 0.1f);

OnnxCanaryEngine load(const char* folder) {
  auto engine = OnnxCanaryEngine::load(kFixtures / folder);
  EXPECT_TRUE(engine.ok()) << engine.error().display();
  return std::move(engine).value();
}

// The fixture's first token spells the target language of the prompt; the chain after it
// comes out only when the decoder's state is fed back.
TEST(CanaryEngine, TargetLanguageAndChain) {
  OnnxCanaryEngine engine = load("canary");
  EXPECT_EQ(engine.variant(), CanaryVariant::Flash);
  const struct {
    std::optional<std::string> language;
    bool translate;
    const char* text;
  } cases[] = {{std::nullopt, false, "en guten tag"},
               {"auto", false, "en guten tag"},
               {"de", false, "de guten tag"},
               {"de", true, "en guten tag"},
               {"fr", false, "fr guten tag"}};
  for (const auto& c : cases) {
    auto text = engine.transcribe(kSecond, c.language, c.translate);
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(*text, c.text) << c.language.value_or("none") << " " << c.translate;
  }
  auto unknown = engine.transcribe(kSecond, "es", false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "config error: Prompt token not found in vocabulary: <|es|>");
}

TEST(CanaryEngine, RepeatsStopAfterEight) {
  OnnxCanaryEngine engine = load("canary_repeating");
  EXPECT_EQ(*engine.transcribe(kSecond, "en", false), "en guten guten guten guten guten guten guten guten");
}

TEST(CanaryEngine, DecoderContractFailures) {
  OnnxCanaryEngine no_state = load("canary_no_state_output");
  EXPECT_EQ(no_state.transcribe(kSecond, "en", false).error().display(),
            "inference error: Missing decoder_hidden_states output");
  OnnxCanaryEngine dynamic = load("canary_dynamic_mems");
  EXPECT_EQ(dynamic.transcribe(kSecond, "en", false).error().display(),
            "inference error: decoder_mems has dynamic num_layers (2) or hidden_dim (-1); expected fixed");
}

class CanaryVocabularyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("parlen_canary_vocab_" + std::to_string(::getpid()));
  }
  void TearDown() override { std::filesystem::remove(path_); }
  OnnxResult<CanaryVocabulary> load_text(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return load_canary_vocabulary(path_);
  }
  std::filesystem::path path_;
};

TEST_F(CanaryVocabularyFile, LinesAndErrors) {
  auto ok = load_text("<|endoftext|> 3\r\na b +5\n   \nneg -5\n");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->piece_to_id.at("a b"), 5);  // the last space separates the id
  EXPECT_EQ(ok->piece_to_id.at("neg"), -5);
  EXPECT_EQ(ok->eos_id, 3);
  EXPECT_EQ(load_text("<|endoftext|> 3\n\nx 5a\n").error().display(),
            "config error: Invalid token ID on line 3: invalid digit found in string");
  EXPECT_EQ(load_text("<|endoftext|> 3\nlonely\n").error().display(),
            "config error: Invalid vocab line 2: missing space separator");
  EXPECT_EQ(load_text("a 1\n").error().display(),
            "config error: Vocabulary missing required <|endoftext|> token");
}

TEST_F(CanaryVocabularyFile, SizeChoosesNormalisationInThePrompt) {
  std::string text =
      "<|endoftext|> 0\n<|startofcontext|> 1\n<|startoftranscript|> 2\n<|emo:undefined|> 3\n"
      "<|en|> 4\n<|pnc|> 5\n<|itn|> 6\n<|noitn|> 7\n<|notimestamp|> 8\n<|nodiarize|> 9\n";
  for (int i = 10; i < 9999; ++i) text += "p" + std::to_string(i) + " " + std::to_string(i) + "\n";
  auto flash = load_text(text);
  ASSERT_TRUE(flash.ok());
  EXPECT_EQ(flash->piece_to_id.size(), 9999u);
  EXPECT_EQ((*onnx_canary_build_prompt(*flash, "en", "en", true, false))[6], 7);
  EXPECT_EQ((*onnx_canary_build_prompt(*flash, "en", "en", true, true))[6], 6);
}

}  // namespace
}  // namespace parlen::onnx
