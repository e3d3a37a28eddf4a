/*
 * Exercises Tokenizer::encode from text to ids: splitting into pieces, merging by rank, falling
 * back to single bytes, and the statuses, log lines and exceptions of the failing paths. The
 * parameterized suite calls the pre-tokenizers directly, while the later tests go through encode.
 * Byte-level vocabularies are built by assigning Tokenizer fields, without load, and raw ones go
 * through load_raw_vocab. Where a log line is checked, a LogCapture must be alive before the call
 * that writes it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "speech/core/tokenizer.h"
#include "speech/core/unicode.h"
#include "tests/speech/core/tokenizer_test_util.h"

namespace transcribe {
namespace {

using testing_util::LogCapture;

// Byte-level form of plain text (the space becomes U+0120, the line feed U+010A).
std::string bl(const std::string& text) {
  // Each byte is mapped on its own, so a multi-byte character grows: the two bytes of "\xC3\xA9"
  // become two mapped characters of two bytes each. The loop variable is unsigned so that bytes
  // above 0x7F keep their value.
  std::string out;
  for (unsigned char b : text) out += unicode::byte_to_mapped_char(b);
  return out;
}

std::vector<std::string> bl_all(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(bl(p));
  return out;
}

// One text with its expected pieces, written as plain text rather than in byte-level form. The
// gpt2 list serves two pre-tokenizers.
struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> qwen2, granite, gpt2;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, PreTokenizers) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(pretokenize_qwen2(c.text), bl_all(c.qwen2));
  EXPECT_EQ(pretokenize_granite(c.text), bl_all(c.granite));
  EXPECT_EQ(pretokenize_gpt2(c.text), bl_all(c.gpt2));
  // Raw bytes split where gpt2 does but stay unmapped, so the expected list is compared without
  // bl_all.
  EXPECT_EQ(pretokenize_raw_bytes(c.text), c.gpt2);
}

// The rows mark where the splitters differ. "12345" gives single digits for qwen2, groups of up to
// three for granite ("123", "45") and one run for gpt2. Only gpt2 separates the quote from "LL" in
// an upper-case contraction, and only qwen2 attaches the line feed to the comma before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(
        SplitCase{
            "hello_world", "Hello world", {"Hello", " world"}, {"Hello", " world"}, {"Hello", " world"}},
        SplitCase{"contraction_case", "I'LL", {"I", "'LL"}, {"I", "'LL"}, {"I", "'", "LL"}},
        SplitCase{"contraction_lower", "we're", {"we", "'re"}, {"we", "'re"}, {"we", "'re"}},
        SplitCase{"digits", "12345", {"1", "2", "3", "4", "5"}, {"123", "45"}, {"12345"}},
        SplitCase{"comma_newline", ",\n", {",\n"}, {",", "\n"}, {",", "\n"}},
        SplitCase{"three_spaces_letter", "   a", {"  ", " a"}, {"  ", " a"}, {" ", " ", " a"}},
        SplitCase{"trailing_spaces", "a   ", {"a", "   "}, {"a", "   "}, {"a", "   "}},
        SplitCase{"space_newline_space", " \n a", {" \n", " a"}, {" \n", " a"}, {" ", "\n", " a"}},
        SplitCase{"quote_leads_word", "\"hi\"", {"\"hi", "\""}, {"\"hi", "\""}, {"\"", "hi", "\""}},
        SplitCase{"space_punct", "a !?", {"a", " !?"}, {"a", " !?"}, {"a", " !?"}},
        SplitCase{"unicode_letters",
                  "caf\xC3\xA9 \xE4\xB8\xAD",
                  {"caf\xC3\xA9", " \xE4\xB8\xAD"},
                  {"caf\xC3\xA9", " \xE4\xB8\xAD"},
                  {"caf\xC3\xA9", " \xE4\xB8\xAD"}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A piece's id is its index in pieces, and a rule's rank is its index in merges, so the order of
// both arguments decides the expected ids.
Tokenizer bpe_tokenizer(std::vector<std::string> pieces, std::vector<std::string> merges, const char* pre) {
  Tokenizer tok;
  tok.model = "gpt2";
  tok.kind = TokenizerKind::ByteLevelBpe;
  tok.pre = pre;
  tok.tokens = std::move(pieces);
  for (size_t i = 0; i < tok.tokens.size(); ++i) tok.vocab.emplace(tok.tokens[i], static_cast<int32_t>(i));
  for (size_t i = 0; i < merges.size(); ++i) {
    // The search starts at 1, so a leading space is never taken as the separator. Each rule needs
    // a space after its first byte. A space belonging to a piece must be given in mapped form,
    // through bl, or the split would land on it.
    const size_t sp = merges[i].find(' ', 1);
    tok.merge_ranks.emplace(merges[i].substr(0, sp) + kMergeSeparator + merges[i].substr(sp + 1), int32_t(i));
  }
  return tok;
}

// A merge rule yields an id only if the joined piece is in the vocabulary. With "ab" present the
// result is id 2; without it, encode still succeeds and gives the ids of "a" and "b".
TEST(TokenizerEncodeTest, MergeRuleUsesVocabularyWhenPresent) {
  std::vector<int32_t> ids;
  Tokenizer with_ab = bpe_tokenizer({"a", "b", "ab"}, {"a b"}, "qwen2");
  ASSERT_EQ(with_ab.encode("ab", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{2}));
  Tokenizer without_ab = bpe_tokenizer({"a", "b"}, {"a b"}, "qwen2");
  ASSERT_EQ(without_ab.encode("ab", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));
}

TEST(TokenizerEncodeTest, MergesFollowRankThenPosition) {
  // "abc": rank 0 merges b+c, so a+b (rank 1) goes stale; "a" "bc" are emitted.
  Tokenizer tok = bpe_tokenizer({"a", "b", "c", "ab", "bc"}, {"b c", "a b"}, "qwen2");
  std::vector<int32_t> ids;
  ASSERT_EQ(tok.encode("abc", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 4}));
  // Space-led word across a byte-level space: "Ġ" + "h" + "i".
  Tokenizer words =
      bpe_tokenizer({bl(" "), "h", "i", bl(" h"), bl(" hi")}, {bl(" ") + " h", bl(" h") + " i"}, "gpt2");
  ASSERT_EQ(words.encode(" hi", ids), TRANSCRIBE_OK);
  // Rank 0 joins the mapped space with "h", then rank 1 adds "i", leaving the single piece with id
  // 4. The old ids are replaced, not appended to.
  EXPECT_EQ(ids, (std::vector<int32_t>{4}));
}

TEST(TokenizerEncodeTest, ByteFallbackPerCharacter) {
  // The two mapped characters of "\xC3\xA9" are separate entries, ids 1 and 2, so the character
  // can only be encoded byte by byte. The rule "q r" matches nothing here; it is present because
  // encode refuses a byte-level tokenizer without merges.
  Tokenizer tok =
      bpe_tokenizer({"x", bl("\xC3\xA9").substr(0, 2), bl("\xC3\xA9").substr(2)}, {"q r"}, "qwen2");
  std::vector<int32_t> ids;
  ASSERT_EQ(tok.encode("x\xC3\xA9", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2}));
  LogCapture log;
  EXPECT_EQ(tok.encode("xy", ids), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(ids, (std::vector<int32_t>{0}));  // ids before the failure stay
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "tokenizer.encode: byte-fallback piece not in vocab (\"y\")");
}

// No merge list is given, so the id of the joined piece sets the priority: "bc" (8) comes before
// "ab" (9), and "abc" becomes "a" "bc", ids 3 and 8.
TEST(TokenizerEncodeTest, RawVocabularyMergesFollowIds) {
  Tokenizer tok;
  std::vector<std::string> pieces(10, "");
  pieces[3] = "a";
  pieces[4] = "b";
  pieces[5] = "c";
  pieces[8] = "bc";
  pieces[9] = "ab";
  // Unused ids get distinct filler text that does not occur in the encoded strings.
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].empty()) pieces[i] = "#" + std::to_string(i);
  ASSERT_EQ(tok.load_raw_vocab(std::move(pieces), {}), TRANSCRIBE_OK);
  std::vector<int32_t> ids;
  ASSERT_EQ(tok.encode("abc", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 8}));
  LogCapture log;
  EXPECT_EQ(tok.encode("abz", ids), TRANSCRIBE_ERR_GGUF_LOAD);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "tokenizer.encode: byte 0x7A not in vocab");
}

TEST(TokenizerEncodeTest, RawVocabularyPreTokenizerChoice) {
  for (const char* pre : {"", "gpt2", "qwen2"}) {
    Tokenizer tok;
    ASSERT_EQ(tok.load_raw_vocab({"a"}, {}), TRANSCRIBE_OK);
    // Set after load_raw_vocab so that encode sees exactly the value under test. Empty and "gpt2"
    // are accepted, "qwen2" is refused.
    tok.pre = pre;
    LogCapture log;
    std::vector<int32_t> ids;
    const transcribe_status status = tok.encode("a", ids);
    if (std::string(pre) == "qwen2") {
      EXPECT_EQ(status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0].second,
                "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");
    } else {
      EXPECT_EQ(status, TRANSCRIBE_OK) << pre;
      EXPECT_EQ(ids, (std::vector<int32_t>{0}));
    }
  }
}

TEST(TokenizerEncodeTest, PreFallbackWarnsOncePerCall) {
  Tokenizer tok = bpe_tokenizer({"a", bl(" "), "b"}, {"a b"}, "mystery");
  LogCapture log;
  std::vector<int32_t> ids;
  // The text splits into three pieces, yet the unknown name is reported once for the whole call.
  ASSERT_EQ(tok.encode("a b a", ids), TRANSCRIBE_OK);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, LOG_WARN);
  EXPECT_EQ(log.lines[0].second,
            "tokenizer.encode: unknown tokenizer.ggml.pre \"mystery\"; falling back to qwen2");
  // An empty name also encodes but is not reported as unknown.
  tok.pre = "";
  log.lines.clear();
  ASSERT_EQ(tok.encode("a b", ids), TRANSCRIBE_OK);
  EXPECT_TRUE(log.lines.empty());
}

TEST(TokenizerEncodeTest, StatusesBeforeLookingAtText) {
  // The leftover 5 shows that encode empties the output even when it refuses the tokenizer.
  std::vector<int32_t> ids{5};
  Tokenizer sp;
  sp.tokens = {"a"};
  // The text is malformed UTF-8, yet a status comes back instead of an exception, because the
  // tokenizer kind is checked first.
  EXPECT_EQ(sp.encode("\xC3\x28", ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(ids.empty());
  Tokenizer no_merges = bpe_tokenizer({"a"}, {}, "qwen2");
  LogCapture log;
  EXPECT_EQ(no_merges.encode("a", ids), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_FALSE(no_merges.can_encode());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second,
            "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
  Tokenizer bpe = bpe_tokenizer({"a"}, {"a a"}, "qwen2");
  EXPECT_EQ(bpe.encode("", ids), TRANSCRIBE_OK);
  EXPECT_TRUE(ids.empty());
  Tokenizer raw;
  ASSERT_EQ(raw.load_raw_vocab({"a"}, {}), TRANSCRIBE_OK);
  EXPECT_EQ(raw.encode("", ids), TRANSCRIBE_OK);
  EXPECT_TRUE(ids.empty());
}

// Malformed UTF-8 is reported by exception, not by status. In the first text 0x28 is no
// continuation byte for 0xC3; the second decodes to 0x110000, one past the last Unicode code
// point.
TEST(TokenizerEncodeTest, MalformedTextThrows) {
  Tokenizer tok = bpe_tokenizer({"a"}, {"a a"}, "qwen2");
  std::vector<int32_t> ids;
  try {
    tok.encode("a\xC3\x28", ids);
    FAIL() << "expected an exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transcribe::unicode: malformed UTF-8 (2-byte)");
  }
  try {
    tok.encode("\xF4\x90\x80\x80", ids);
    FAIL() << "expected an exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
  }
}

}  // namespace
}  // namespace transcribe
