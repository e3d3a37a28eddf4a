/*
 * Runs the engine on small fixture models and checks its text, its error messages and the debug
 * records of each stage, then tests the vocabulary loader and prompt builder on files written
 * here. A transcription passes through the preprocessor, the encoder, the prompt and a decoder
 * that runs step by step, and the records must show that order. Capturing them relies on replacing
 * the log sink, with the lines kept in static storage shared by all DebugRecords objects.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engines/onnx/canary/canary_engine.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "tests/engines/onnx/engine_fixtures.h"

namespace parlen::onnx {
namespace {

using engine_test::kSecond;

OnnxCanaryEngine load(const char* folder) {
  return engine_test::load_fixture<OnnxCanaryEngine>(folder);
}

// The fixture's first token spells the target language of the prompt; the chain after it
// comes out only when the decoder's state is fed back.
TEST(CanaryEngine, TargetLanguageAndChain) {
  OnnxCanaryEngine engine = load("canary");
  EXPECT_EQ(engine.variant(), CanaryVariant::Flash);
  // A missing language and "auto" both give English. Translation has English as its target, so
  // "de" with translate set begins with "en".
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
  // The fixture's vocabulary has no piece for this language, which must end in an error rather
  // than a fallback to English.
  auto unknown = engine.transcribe(kSecond, "es", false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "config error: Prompt token not found in vocabulary: <|es|>");
}

TEST(CanaryEngine, RepeatsStopAfterEight) {
  OnnxCanaryEngine engine = load("canary_repeating");
  EXPECT_EQ(*engine.transcribe(kSecond, "en", false), "en guten guten guten guten guten guten guten guten");
}

TEST(CanaryEngine, DecoderContractFailures) {
  // Both models load; the mismatch with the decoder's expected outputs and shapes is reported only
  // by transcribe.
  OnnxCanaryEngine no_state = load("canary_no_state_output");
  EXPECT_EQ(no_state.transcribe(kSecond, "en", false).error().display(),
            "inference error: Missing decoder_hidden_states output");
  OnnxCanaryEngine dynamic = load("canary_dynamic_mems");
  EXPECT_EQ(dynamic.transcribe(kSecond, "en", false).error().display(),
            "inference error: decoder_mems has dynamic num_layers (2) or hidden_dim (-1); expected fixed");
}

// The debug records of one transcription, in the order they were written.
class DebugRecords {
 public:
  // The sink is a plain function with no object attached, hence the static members. Instances must
  // not overlap: the destructor sets the sink to null, not to what was there before, and would cut
  // off another one.
  DebugRecords() { set_log_sink(&DebugRecords::sink); }
  ~DebugRecords() { set_log_sink(nullptr); }
  DebugRecords(const DebugRecords&) = delete;
  DebugRecords& operator=(const DebugRecords&) = delete;

  // Moving the vector out leaves the shared buffer empty, so the next call returns only newer
  // lines.
  static std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return std::move(lines_);
  }

 private:
  static void sink(LogLevel level, std::string_view, std::string_view message) {
    // The lock allows records to arrive from other threads. The message is copied into a string,
    // because a view does not own its text.
    std::lock_guard lock(mutex_);
    if (level == LogLevel::Debug) lines_.emplace_back(message);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;
};

// Each stage's record as its text is known ahead; the elapsed times that end some records
// vary, so only their beginnings are compared, and that they end in milliseconds.
TEST(CanaryEngine, DebugRecordsFollowEachStage) {
  OnnxCanaryEngine engine = load("canary");
  // Created after the engine, so that nothing logged while loading is captured; the call below
  // then discards lines left by an earlier use.
  const DebugRecords records;
  DebugRecords::taken();
  ASSERT_EQ(*engine.transcribe(kSecond, "de", false), "de guten tag");
  const std::vector<std::string> lines = DebugRecords::taken();
  const struct {
    const char* start;
    bool timed;
  } expected[] = {
      {"Preprocessor input: waveforms shape [1, 16000]", false},
      {"Preprocessor output: features shape [1, 4, 5] (", true},
      {"Encoder output: embeddings shape [1, 3, 8], mask shape [1, 3] (", true},
      {"Built prompt (9 tokens): [2, 3, 4, 6, 6, 8, 11, 12, 13]", false},
      {"Prompt tokens (9): [2, 3, 4, 6, 6, 8, 11, 12, 13]", false},
      {"Decoder cache dimensions: num_layers=2, hidden_dim=6", false},
      {"Starting autoregressive decode with 9 prompt tokens, max_steps=1015", false},
      {"Step 0: predicted token ID 36", false},
      {"Step 1: predicted token ID 14", false},
      {"Step 2: predicted token ID 15", false},
      {"Decode stopped at step 3", false},
      {"Decoding completed in ", true},
  };
  // Must be an assertion that ends the test, since the loop indexes expected by the number of
  // lines.
  ASSERT_EQ(lines.size(), std::size(expected)) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(expected[i].start)) << lines[i];
    if (expected[i].timed) {
      EXPECT_TRUE(lines[i].ends_with(lines[i].back() == ')' ? "ms)" : "ms")) << lines[i];
    } else {
      // An untimed record has to match whole; the prefix check alone would let extra text through.
      EXPECT_EQ(lines[i], expected[i].start);
    }
  }
}

class CanaryVocabularyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a file.
    path_ = std::filesystem::temp_directory_path() / ("parlen_canary_vocab_" + std::to_string(::getpid()));
  }
  void TearDown() override { std::filesystem::remove(path_); }
  OnnxResult<CanaryVocabulary> load_text(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader opens the file. Each call overwrites the previous text.
    std::ofstream(path_, std::ios::binary) << text;
    return load_canary_vocabulary(path_);
  }
  std::filesystem::path path_;
};

TEST_F(CanaryVocabularyFile, LinesAndErrors) {
  // A carriage return, a line of only spaces, a plus sign and a negative id are all accepted.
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
  // Ids 10 to 9998 join the ten special tokens, for 9999 pieces in all.
  for (int i = 10; i < 9999; ++i) text += "p" + std::to_string(i) + " " + std::to_string(i) + "\n";
  auto flash = load_text(text);
  ASSERT_TRUE(flash.ok());
  EXPECT_EQ(flash->piece_to_id.size(), 9999u);
  // Place 6 of the prompt holds the normalisation token: with this vocabulary the last argument
  // selects 7, <|noitn|>, when false and 6, <|itn|>, when true.
  EXPECT_EQ((*onnx_canary_build_prompt(*flash, "en", "en", true, false))[6], 7);
  EXPECT_EQ((*onnx_canary_build_prompt(*flash, "en", "en", true, true))[6], 6);
}

}  // namespace
}  // namespace parlen::onnx
