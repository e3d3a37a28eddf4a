#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engines/decode/transcription.h"
#include "engines/decode/vocabulary.h"

namespace parlen::onnx {
namespace {

class VocabularyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("parlen_vocab_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_ / "vocab.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(VocabularyFiles, TokensFileLines) {
  auto map = load_tokens_file(write("\u2581the 42\r\na b 7\n<unk>\nx -1\ny 1.5\n\n  z  +3  \nz 9\nq 9\n"));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->at(42), "\u2581the");
  EXPECT_EQ(map->at(7), "a b");  // inner space kept
  EXPECT_EQ(map->at(-1), "x");
  EXPECT_EQ(map->at(3), "z ");  // split at the last space only: the piece keeps the other
  EXPECT_EQ(map->at(9), "q");   // the later line wins
  EXPECT_EQ(map->size(), 5u);   // "<unk>" alone and "y 1.5" are skipped
}

TEST_F(VocabularyFiles, Base64PiecesDecodeWhenCanonical) {
  TokenIdMap map = {{1, "aGk="}, {2, "aGl="}, {3, "<s>"}, {4, "/w=="}, {5, "5L2g"}};
  decode_base64_tokens(map);
  EXPECT_EQ(map[1], "hi");
  EXPECT_EQ(map[2], "aGl=");  // trailing bits set: not canonical
  EXPECT_EQ(map[3], "<s>");
  EXPECT_EQ(map[4], "/w==");  // decodes to 0xFF, not UTF-8
  EXPECT_EQ(map[5], "你");
}

TEST_F(VocabularyFiles, VocabFileLines) {
  auto table = load_vocab_file(write("\u2581hello 12\na b 7\n 3\nx -3\nplus +4\n<blk> 5   \n"));
  ASSERT_TRUE(table.ok());
  ASSERT_EQ(table->pieces.size(), 13u);
  EXPECT_EQ(table->pieces[12], " hello");
  EXPECT_EQ(table->pieces[3], "");
  EXPECT_EQ(table->pieces[4], "plus");
  EXPECT_EQ(table->pieces[7], "");  // "a b 7": its id part is "b"
  EXPECT_EQ(table->blank_id, 5u);
}

TEST_F(VocabularyFiles, EmptyFileAndBlankAtTheEnd) {
  auto empty = load_vocab_file(write(""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->pieces, std::vector<std::string>{""});
  EXPECT_FALSE(empty->blank_id);

  std::string text;
  for (int i = 0; i < 1024; ++i) text += "p" + std::to_string(i) + " " + std::to_string(i) + "\n";
  auto table = load_vocab_file(write(text + "<blk> 1024\n"));
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->pieces.size(), 1025u);
  EXPECT_EQ(table->blank_id, 1024u);
}

TEST_F(VocabularyFiles, FailuresAreUnreadableFilesAndAbsurdIds) {
  EXPECT_EQ(load_vocab_file(dir_ / "none.txt").error().kind(), OnnxEngineError::Kind::Io);
  EXPECT_EQ(load_tokens_file(write("a 1\n\xff\xfe 2\n")).error().kind(), OnnxEngineError::Kind::Io);
  auto huge = load_vocab_file(write("a 1\nb 99999999999\n"));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().display().find("vocabulary id 99999999999"), std::string::npos);
}

// A piece of 1024 bytes loads; a longer one (here the first, of 1 MiB) fails the load as a
// configuration error naming it, in both file formats.
TEST_F(VocabularyFiles, PiecesBeyondTheBoundAreRefused) {
  const std::string kib(1024, 'a');
  ASSERT_TRUE(load_tokens_file(write(kib + " 0\nb 1\n")).ok());
  ASSERT_TRUE(load_vocab_file(write(kib + " 0\nb 1\n")).ok());
  const std::string mib(size_t{1} << 20, 'a');
  const std::string expected =
      "config error: vocabulary piece 0 in \"" + (dir_ / "vocab.txt").string() +
      "\" is 1048576 bytes long, more than the 1024 bytes a vocabulary piece may hold";
  auto tokens = load_tokens_file(write(mib + " 0\nb 1\n"));
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().display(), expected);
  auto vocab = load_vocab_file(write(mib + " 0\nb 1\n"));
  ASSERT_FALSE(vocab.ok());
  EXPECT_EQ(vocab.error().display(), expected);
}

// An ONNX engine's transcript is held to the speech library's bound: 4 KiB and 256 bytes a
// second of audio, cut between characters.
TEST(TranscriptBound, GrowsWithTheAudioAndCutsBetweenCharacters) {
  EXPECT_EQ(transcript_byte_bound(0), 4096u);
  EXPECT_EQ(transcript_byte_bound(16000), 4352u);
  EXPECT_EQ(transcript_byte_bound(40000), 4096u + 640u);
  std::string short_text = "hello";
  EXPECT_FALSE(cut_transcript(short_text, 4096));
  EXPECT_EQ(short_text, "hello");
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";
  EXPECT_TRUE(cut_transcript(euros, 4352));
  EXPECT_EQ(euros.size(), 4350u);
}

TEST(TokenIndex, HighestIdWinsAndEndOfText) {
  PieceTable table{{"a", "", "<|endoftext|>", "a"}, std::nullopt};
  const auto index = build_token_index(table);
  EXPECT_EQ(index.at("a"), 3u);
  EXPECT_EQ(index.count(""), 0u);
  EXPECT_EQ(find_endoftext_id(index), 2u);
  EXPECT_EQ(find_endoftext_id(PieceIndex{}), std::nullopt);
}

}  // namespace
}  // namespace parlen::onnx
