#include <gtest/gtest.h>

#include <fstream>

#include "engines/onnx/moonshine_streaming/moonshine_streaming_engine.h"
#include "tests/engines/onnx/engine_fixtures.h"
#include "tests/support/scratch_dir.h"

namespace parlen::onnx {
namespace {

using engine_test::kFixtures;

OnnxMoonshineStreamingEngine load(const char* folder) {
  return engine_test::load_fixture<OnnxMoonshineStreamingEngine>(folder, ModelQuantization::FP32, 0);
}

// The first token names the number of memory frames (so the chunking), the rest of the chain
// comes out only when the self cache is threaded; the budget is ⌈6.5 × seconds⌉.
TEST(MoonshineStreamingEngine, ChunksEncodesAndDecodes) {
  OnnxMoonshineStreamingEngine engine = load("moonshine_streaming");
  EXPECT_EQ(engine.config().max_seq_len, 448u);                           // absent: the default
  auto three_chunks = engine.transcribe(std::vector<float>(3000, 0.1f));  // 1280 + 1280 + 440: 9 frames
  ASSERT_TRUE(three_chunks.ok()) << three_chunks.error().display();
  EXPECT_EQ(*three_chunks, "nine hello");  // a budget of two tokens
  auto second = onnx_moonshine_streaming_transcribe(engine, std::vector<float>(16000, 0.1f));
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(*second, (std::vector<int64_t>{11, 3, 5, 4, 6, 7, 8}));
  // "<>" kept, the empty token and a bracketed one dropped, an invalid byte replaced.
  EXPECT_EQ(engine.text_of(*second), "many hello<> world\uFFFDx");
  const std::vector<int64_t> odd = {-1, 0, 12, 99, 10};
  EXPECT_EQ(engine.text_of(odd), "ten");
}

TEST(MoonshineStreamingEngine, NothingToDecode) {
  OnnxMoonshineStreamingEngine failing = load("moonshine_streaming_no_sample_len");  // any frontend run fails
  auto empty = failing.transcribe({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  auto ran = failing.transcribe(std::vector<float>(100, 0.0f));
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().display(), "inference error: Missing output: sample_len_out");
  OnnxMoonshineStreamingEngine engine = load("moonshine_streaming");
  auto no_frames = engine.transcribe(std::vector<float>(319, 0.1f));  // the frontend yields no frame
  ASSERT_TRUE(no_frames.ok());
  EXPECT_EQ(*no_frames, "");
}

TEST(MoonshineStreamingEngine, ConfigAndComponentFiles) {
  auto zero_depth = OnnxMoonshineStreamingEngine::load(kFixtures / "moonshine_streaming_zero_depth",
                                                       ModelQuantization::FP32, 0);
  ASSERT_FALSE(zero_depth.ok());
  EXPECT_EQ(zero_depth.error().display(),
            "config error: Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0");

  const parlen_test::ScratchDir scratch("streaming-components");
  const std::filesystem::path& dir = scratch.path();
  auto none = load_streaming_component(dir, "frontend", ModelQuantization::Int8, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "model not found: " + (dir / "frontend.int8.ort").string());
  std::ofstream(dir / "streaming_config.json") << R"({"depth": 2, "decoder_dim": -3, "vocab_size": 1.5})";
  EXPECT_EQ(load_streaming_config(dir / "streaming_config.json").error().kind(),
            OnnxEngineError::Kind::Config);
  std::ofstream(dir / "streaming_config.json")
      << R"({"depth": 2, "decoder_dim": 3, "vocab_size": 4, "max_seq_len": 9})";
  EXPECT_EQ(load_streaming_config(dir / "streaming_config.json")->max_seq_len, 9u);
}

TEST(MoonshineStreamingTokenizer, LengthFields) {
  std::string data = std::string("\x05hello\x00", 7) + "\x85\x02" + std::string(261, 'a') +
                     "\x03"
                     "ab";
  const auto tokens = parse_streaming_tokenizer(data);
  ASSERT_EQ(tokens.size(), 3u);  // the truncated last entry is dropped
  EXPECT_EQ(tokens[0], "hello");
  EXPECT_EQ(tokens[1], "");
  EXPECT_EQ(tokens[2].size(), 261u);
}

}  // namespace
}  // namespace parlen::onnx
