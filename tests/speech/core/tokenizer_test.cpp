/*
 * Checks how a Tokenizer is filled from GGUF metadata and how it then maps between ids, pieces and
 * text. The loading tests build an in-memory GGUF context, add or spoil individual keys, and only
 * then call load, comparing status, fields and log lines. Lookup tests start from load_raw_vocab
 * instead, and decode tests assign tokens and kind directly, so no load check runs before them.
 */
#include "speech/core/tokenizer.h"

#include <gtest/gtest.h>

#include "tests/speech/core/tokenizer_test_util.h"

namespace transcribe {
namespace {

using testing_util::LogCapture;
using testing_util::make_gguf;
using testing_util::set_str_array;

// Decoding a SentencePiece vocabulary turns this marker into a plain space.
const std::string kSpace = "\xE2\x96\x81";  // U+2581

// Holds a context with the two keys the loading tests build on, model and tokens. A test adds
// further keys through gguf.get() before it calls load; the context is freed with the fixture.
struct GgufTokenizerFixture {
  testing_util::GgufPtr gguf = make_gguf();
  GgufTokenizerFixture(const char* model, std::vector<std::string> tokens) {
    gguf_set_val_str(gguf.get(), "tokenizer.ggml.model", model);
    set_str_array(gguf.get(), "tokenizer.ggml.tokens", tokens);
  }
};

// "unigram" and "bpe" both load as SentencePiece. A refused model still has its kind checked: it
// is SentencePiece after "llama" fails.
TEST(TokenizerLoadTest, DefaultsAndKinds) {
  struct Case {
    const char* model;
    transcribe_status status;
    TokenizerKind kind;
  };
  for (const Case& c : {Case{"unigram", TRANSCRIBE_OK, TokenizerKind::SentencePiece},
                        Case{"bpe", TRANSCRIBE_OK, TokenizerKind::SentencePiece},
                        Case{"gpt2", TRANSCRIBE_OK, TokenizerKind::ByteLevelBpe},
                        Case{"char", TRANSCRIBE_OK, TokenizerKind::RawBytes},
                        Case{"llama", TRANSCRIBE_ERR_NOT_IMPLEMENTED, TokenizerKind::SentencePiece}}) {
    GgufTokenizerFixture f(c.model, {"a", "b"});
    Tokenizer tok;
    EXPECT_EQ(tok.load(f.gguf.get()), c.status) << c.model;
    EXPECT_EQ(tok.kind, c.kind) << c.model;
    if (c.status == TRANSCRIBE_OK) {
      // The fixture sets neither key, so these are the defaults: "qwen2" for the pre-tokenizer and
      // -1 for an absent special id.
      EXPECT_EQ(tok.pre, "qwen2");
      EXPECT_EQ(tok.eos_token_id, -1);
    }
  }
  Tokenizer tok;
  EXPECT_EQ(tok.load(nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Each block spoils one key and leaves the rest valid, so the failure can be traced to that key.
TEST(TokenizerLoadTest, MissingOrMalformedKeysFailWithGgufLoad) {
  {
    // Built without the fixture, which would always set the tokens key.
    auto g = make_gguf();
    gguf_set_val_str(g.get(), "tokenizer.ggml.model", "gpt2");
    Tokenizer tok;
    EXPECT_EQ(tok.load(g.get()), TRANSCRIBE_ERR_GGUF_LOAD);  // no tokens
    set_str_array(g.get(), "tokenizer.ggml.tokens", {});
    EXPECT_EQ(tok.load(g.get()), TRANSCRIBE_ERR_GGUF_LOAD);  // empty tokens
  }
  {
    GgufTokenizerFixture f("gpt2", {"a", "b", "c"});
    // Two scores for three tokens: the counts must agree.
    const float scores[] = {0.1f, 0.2f};
    gguf_set_arr_data(f.gguf.get(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores, 2);
    Tokenizer tok;
    EXPECT_EQ(tok.load(f.gguf.get()), TRANSCRIBE_ERR_GGUF_LOAD);
  }
  {
    GgufTokenizerFixture f("gpt2", {"a", "b"});
    // The count is right but the element type is unsigned; the INT32 array with the same values
    // loads in ScoresTypesAndSpecialIds.
    const uint32_t types[] = {1, 3};
    gguf_set_arr_data(f.gguf.get(), "tokenizer.ggml.token_type", GGUF_TYPE_UINT32, types, 2);
    Tokenizer tok;
    EXPECT_EQ(tok.load(f.gguf.get()), TRANSCRIBE_ERR_GGUF_LOAD);
  }
  {
    GgufTokenizerFixture f("gpt2", {"a", "b"});
    // An id stored as a string is refused even though its text is a number.
    gguf_set_val_str(f.gguf.get(), "tokenizer.ggml.eos_token_id", "1");
    Tokenizer tok;
    EXPECT_EQ(tok.load(f.gguf.get()), TRANSCRIBE_ERR_GGUF_LOAD);
  }
  {
    GgufTokenizerFixture f("gpt2", {"a", "b"});
    gguf_set_val_u32(f.gguf.get(), "tokenizer.ggml.pre", 3);
    Tokenizer tok;
    EXPECT_EQ(tok.load(f.gguf.get()), TRANSCRIBE_ERR_GGUF_LOAD);
  }
}

TEST(TokenizerLoadTest, ScoresTypesAndSpecialIds) {
  GgufTokenizerFixture f("unigram", {"a", "b"});
  const float scores[] = {0.5f, -1.0f};
  const int32_t types[] = {1, 3};
  gguf_set_arr_data(f.gguf.get(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores, 2);
  gguf_set_arr_data(f.gguf.get(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types, 2);
  // Special ids are accepted as either unsigned or signed 32-bit values.
  gguf_set_val_u32(f.gguf.get(), "tokenizer.ggml.eos_token_id", 1);
  gguf_set_val_i32(f.gguf.get(), "tokenizer.ggml.bos_token_id", 0);
  gguf_set_val_str(f.gguf.get(), "tokenizer.ggml.pre", "");
  Tokenizer tok;
  ASSERT_EQ(tok.load(f.gguf.get()), TRANSCRIBE_OK);
  EXPECT_EQ(tok.scores, (std::vector<float>{0.5f, -1.0f}));
  // Type 3 marks token 1 as control and type 1 leaves token 0 ordinary. Id 2 lies past the end and
  // gives false.
  EXPECT_TRUE(tok.is_control(1));
  EXPECT_FALSE(tok.is_control(0));
  EXPECT_FALSE(tok.is_control(2));
  EXPECT_EQ(tok.eos_token_id, 1);
  EXPECT_EQ(tok.bos_token_id, 0);
  EXPECT_EQ(tok.unknown_token_id, -1);
  // A key that is present but empty stays empty; the "qwen2" default applies only when the key is
  // absent.
  EXPECT_EQ(tok.pre, "");
}

// A rule is split at its first space after the first byte, so "a b c" joins "a" with "b c". Its
// rank is its index in the array.
TEST(TokenizerLoadTest, MergeRules) {
  GgufTokenizerFixture f("gpt2", {"a", "b", "c"});
  set_str_array(f.gguf.get(), "tokenizer.ggml.merges", {"a b", "a b c", "a b"});
  Tokenizer tok;
  ASSERT_EQ(tok.load(f.gguf.get()), TRANSCRIBE_OK);
  // The literal is split in two because a hex escape would otherwise swallow the following "b" as
  // another digit.
  EXPECT_EQ(tok.merge_ranks.at(std::string("a\x1F"
                                           "b")),
            0);  // the repeat keeps its first rank
  EXPECT_EQ(tok.merge_ranks.at(std::string("a\x1F"
                                           "b c")),
            1);
  EXPECT_TRUE(tok.can_encode());

  // None of these has a space after its first byte; the leading one in " ab" does not count. The
  // message names entry 1 because the valid "x y" takes entry 0.
  for (const char* bad : {" ab", "ab", ""}) {
    GgufTokenizerFixture g("gpt2", {"a"});
    set_str_array(g.gguf.get(), "tokenizer.ggml.merges", {"x y", bad});
    LogCapture log;
    Tokenizer t;
    EXPECT_EQ(t.load(g.gguf.get()), TRANSCRIBE_ERR_GGUF_LOAD) << bad;
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second,
              std::string("tokenizer.load: merge 1 has no space separator: \"") + bad + "\"");
  }
}

// A piece of up to 1024 bytes loads; a longer one (here the first piece, of 1 MiB) is refused
// with the entry named, whatever the kind. Merge rules join two pieces and a space.
TEST(TokenizerLoadTest, PiecesBeyondTheBoundAreRefused) {
  // A null message marks a row that must load.
  struct Case {
    const char* what;
    std::vector<std::string> tokens;
    std::vector<std::string> merges;
    transcribe_status status;
    const char* message;
  };
  // Exactly the longest piece allowed. Two of them and a space make 2049 bytes, the limit for a
  // merge rule, and one more byte gives the refused 2050.
  const std::string kib(1024, 'a');
  const Case cases[] = {
      {"a piece of 1024 bytes", {kib, "b"}, {}, TRANSCRIBE_OK, nullptr},
      {"a first piece of 1 MiB",
       {std::string(1 << 20, 'a'), "b"},
       {},
       TRANSCRIBE_ERR_GGUF_LOAD,
       "tokenizer.load: tokenizer.ggml.tokens entry 0 is 1048576 bytes long, more than the 1024 bytes a "
       "vocabulary piece may hold"},
      {"a later piece of 1025 bytes",
       {"a", "b", kib + "b"},
       {},
       TRANSCRIBE_ERR_GGUF_LOAD,
       "tokenizer.load: tokenizer.ggml.tokens entry 2 is 1025 bytes long, more than the 1024 bytes a "
       "vocabulary piece may hold"},
      {"a merge of two whole pieces", {"a"}, {kib + " " + kib}, TRANSCRIBE_OK, nullptr},
      {"a merge beyond two pieces",
       {"a"},
       {"a b", kib + " " + kib + "c"},
       TRANSCRIBE_ERR_GGUF_LOAD,
       "tokenizer.load: tokenizer.ggml.merges entry 1 is 2050 bytes long, more than the 2049 bytes a "
       "vocabulary piece may hold"},
  };
  // The merge limit applies to every model here, including those whose kind is not byte-level.
  for (const char* model : {"unigram", "gpt2", "char"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(model) + ": " + c.what);
      GgufTokenizerFixture f(model, c.tokens);
      // The key is left out altogether for rows without merges.
      if (!c.merges.empty()) set_str_array(f.gguf.get(), "tokenizer.ggml.merges", c.merges);
      LogCapture log;
      Tokenizer tok;
      EXPECT_EQ(tok.load(f.gguf.get()), c.status);
      if (c.message == nullptr) continue;
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0].second, c.message);
    }
  }
}

// For a repeated piece the lowest id wins the text lookup (5, not 9), while both ids still give
// back their text. Added tokens are a second choice: adding "<|new|>" again replaces 77 with 78,
// but adding "dup" cannot override the vocabulary's 5.
TEST(TokenizerTest, LookupsAndAddedTokens) {
  std::vector<std::string> pieces(10, "x");
  pieces[5] = "dup";
  pieces[9] = "dup";
  pieces[1] = "<asr_text>";
  Tokenizer tok;
  ASSERT_EQ(tok.load_raw_vocab(std::move(pieces), SpecialTokenIds{-1, 2, 3, -1}), TRANSCRIBE_OK);
  EXPECT_EQ(tok.piece_to_id("dup"), 5);
  EXPECT_EQ(tok.token_to_piece(9), "dup");
  EXPECT_EQ(tok.token_to_piece(-1), "");
  EXPECT_EQ(tok.token_to_piece(10), "");
  EXPECT_FALSE(tok.is_control(1));
  EXPECT_EQ(tok.eos_token_id, 3);
  tok.add_token("<|new|>", 77);
  EXPECT_EQ(tok.piece_to_id("<|new|>"), 77);
  tok.add_token("<|new|>", 78);
  EXPECT_EQ(tok.piece_to_id("<|new|>"), 78);
  tok.add_token("dup", 99);
  EXPECT_EQ(tok.piece_to_id("dup"), 5);
  EXPECT_EQ(tok.piece_to_id("absent"), -1);
  // A raw vocabulary can encode without any merge list.
  EXPECT_TRUE(tok.can_encode());
  Tokenizer empty;
  EXPECT_EQ(empty.load_raw_vocab({}, {}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

struct DecodeCase {
  const char* name;
  TokenizerKind kind;
  std::vector<std::string> pieces;
  std::vector<int32_t> ids;
  std::string expected;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  Tokenizer tok;
  // Only tokens and kind are set, so decode must work from these two alone.
  tok.tokens = c.pieces;
  tok.kind = c.kind;
  EXPECT_EQ(tok.decode(c.ids.data(), static_cast<int32_t>(c.ids.size())), c.expected);
}

// A SentencePiece byte piece needs a lower-case x and two hex digits; otherwise it stays literal
// text. Byte-level pieces are mapped back character by character: U+00C3 and U+00A9 become bytes
// C3 A9, while U+0436, which stands for no byte, is kept. Ids outside the vocabulary are skipped,
// so -3, 2, 1 leaves only "b".
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"sp_byte_piece", TokenizerKind::SentencePiece, {"<0x41>"}, {0}, "A"},
        DecodeCase{"sp_upper_x_is_text", TokenizerKind::SentencePiece, {"<0X41>"}, {0}, "<0X41>"},
        DecodeCase{"sp_bad_digit_is_text", TokenizerKind::SentencePiece, {"<0x4G>"}, {0}, "<0x4G>"},
        DecodeCase{"sp_space_marker", TokenizerKind::SentencePiece, {kSpace + "hello"}, {0}, " hello"},
        DecodeCase{
            "sp_two_words", TokenizerKind::SentencePiece, {kSpace + "a", kSpace + "b"}, {0, 1}, " a b"},
        DecodeCase{"bbpe_space", TokenizerKind::ByteLevelBpe, {"\xC4\xA0hello"}, {0}, " hello"},
        DecodeCase{"bbpe_line_feed", TokenizerKind::ByteLevelBpe, {"\xC4\x8A"}, {0}, "\n"},
        DecodeCase{"bbpe_unmapped_letter_kept", TokenizerKind::ByteLevelBpe, {"\xD0\xB6"}, {0}, "\xD0\xB6"},
        DecodeCase{
            "bbpe_mapped_high_bytes", TokenizerKind::ByteLevelBpe, {"\xC3\x83\xC2\xA9"}, {0}, "\xC3\xA9"},
        DecodeCase{"raw_pieces",
                   TokenizerKind::RawBytes,
                   {"ab", "\xFF"},
                   {0, 1, 0},
                   "ab\xFF"
                   "ab"},
        DecodeCase{"skips_out_of_range", TokenizerKind::RawBytes, {"a", "b"}, {-3, 2, 1}, "b"},
        DecodeCase{"empty_list", TokenizerKind::RawBytes, {"a"}, {}, ""}),
    [](const auto& instance) { return std::string(instance.param.name); });

// The null pointer wins over the count of 3, so no id is read.
TEST(TokenizerTest, DecodeNullIsEmpty) {
  Tokenizer tok;
  tok.tokens = {"a"};
  EXPECT_EQ(tok.decode(nullptr, 3), "");
}

}  // namespace
}  // namespace transcribe
