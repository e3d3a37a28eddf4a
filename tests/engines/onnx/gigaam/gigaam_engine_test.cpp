#include <gtest/gtest.h>

#include "engines/onnx/gigaam/gigaam_engine.h"
#include "tests/engines/onnx/engine_fixtures.h"
#include "tests/support/scratch_dir.h"

namespace parlen::onnx {
namespace {

using engine_test::kFixtures;
using engine_test::tone;

// A model whose output has the wrong rank: it loads, but any run of it fails.
OnnxGigaAmEngine load_misshapen() {
  return engine_test::load_fixture<OnnxGigaAmEngine>("gigaam_misshapen");
}

TEST(GigaAmEngine, DecodesTheDesignedChain) {
  auto engine = OnnxGigaAmEngine::load(kFixtures / "gigaam");
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  EXPECT_EQ(engine->blank_id(), 34u);  // no <blk> line: one past the last id
  // Blanks, repeats and an <unk> in the chain: ▁при вет <unk> ▁мир.
  auto result = engine->transcribe(tone(16000));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "привет мир");
  EXPECT_FALSE(result->segments);
  auto shortest = engine->transcribe(tone(320));
  ASSERT_TRUE(shortest.ok()) << shortest.error().display();
  EXPECT_EQ(shortest->text, "привет мир");
}

TEST(GigaAmEngine, TooShortForOneWindowIsEmptyWithoutARun) {
  // The misshapen model would fail any run: an empty result proves none took place.
  OnnxGigaAmEngine engine = load_misshapen();
  auto result = engine.transcribe(tone(319));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->text, "");
}

TEST(GigaAmEngine, MisshapenOutputIsAnInferenceError) {
  OnnxGigaAmEngine engine = load_misshapen();
  auto result = engine.transcribe(tone(16000));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            "inference error: output log_probs has shape [12, 35], expected 3 dimensions");
}

TEST(GigaAmEngine, MissingFilesAreNamed) {
  const parlen_test::ScratchDir scratch("gigaam-missing");
  const std::filesystem::path& dir = scratch.path();
  auto engine = OnnxGigaAmEngine::load(dir);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().display(), "model not found: " + (dir / "model.onnx").string());
  std::filesystem::copy_file(kFixtures / "gigaam" / "model.int8.onnx", dir / "model.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  engine = OnnxGigaAmEngine::load(dir);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().display(), "model not found: " + (dir / "vocab.txt").string());
}

}  // namespace
}  // namespace parlen::onnx
