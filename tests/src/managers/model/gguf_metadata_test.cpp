/*
 * Writes GGUF files byte by byte, or through ggml's writer, and checks what read_gguf_metadata
 * makes of them: a metadata record, possibly with fields left empty, or no metadata at all. The
 * fixture gives a test its own folder, and its read() stores the bytes there before calling the
 * reader, so those tests go through a real file. The tests after the fixture's call the string
 * parser, the capability mapping and the naming functions directly, without a disk. Several cases
 * only make sense in pairs, where one sits on a limit and its counterpart lies just past it.
 */
#include "src/managers/model/gguf_metadata.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "tests/src/managers/model/gguf_test_writer.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;
using testing::GgufBytes;

class GgufMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time from sharing a folder,
    // which one of them would otherwise delete under the other in TearDown.
    dir_ = fs::temp_directory_path() / ("gguf_meta_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reuses one path: opening the output stream truncates the file, so a loop can call this
  // repeatedly and no bytes of an earlier, longer case remain behind.
  std::optional<GgufModelMetadata> read(const GgufBytes& bytes) {
    const fs::path path = dir_ / "model.gguf";
    bytes.write(path);
    return read_gguf_metadata(path);
  }

  fs::path dir_;
};

// The seven wanted keys, in an order that lets the reader stop right after them.
GgufBytes& seven_keys(GgufBytes& b) {
  b.kv_str("general.name", "Tiny")
      .kv_str("general.architecture", "whisper")
      .kv_str("stt.variant", "base")
      .kv_str_array("general.languages", {"en", "de"});
  for (const char* key :
       {"stt.capability.streaming", "stt.capability.translate", "stt.capability.lang_detect"}) {
    // Type code 7 is a bool, stored in one byte after the 4-byte code.
    b.str(key).u32(7).u8(1);
  }
  return b;
}

// The bytes come from a function so that a file is built only when its turn comes, and the name
// identifies the row in a failure message.
struct MalformedCase {
  const char* name;
  std::function<GgufBytes()> build;
};

TEST_F(GgufMetadataTest, MalformedFilesGiveNoMetadata) {
  // Limits are probed one step past the last accepted value: 1,000,001 pairs, 16,777,217 array
  // elements (2^24 + 1), 67,108,865 string bytes (2^26 + 1). The key length of 2^64 - 1 checks for
  // wrap-around: the header takes 24 bytes and the length field ends at 32, so a plain sum 32 +
  // (2^64 - 1) would come out as 31 and look as if it lay within the file.
  const std::vector<MalformedCase> cases = {
      {"empty file", [] { return GgufBytes(); }},
      {"three bytes", [] { return GgufBytes().raw("GGU"); }},
      {"header cut after version", [] { return GgufBytes().raw("GGUF").u32(3).u16(0); }},
      {"header of 23 bytes", [] { return GgufBytes().raw("GGUF").u32(3).u64(0).raw("\0\0\0\0\0\0\0"); }},
      {"wrong magic", [] { return GgufBytes().raw("GGML").u32(3).u64(0).u64(0); }},
      {"version 1", [] { return GgufBytes().header(0, 1); }},
      {"version 4", [] { return GgufBytes().header(0, 4); }},
      {"too many pairs", [] { return GgufBytes().header(1'000'001); }},
      {"pairs missing", [] { return GgufBytes().header(2).kv_str("general.name", "x"); }},
      {"key cut short", [] { return GgufBytes().header(1).u64(20).raw("general"); }},
      {"value cut short", [] { return GgufBytes().header(1).str("general.name").u32(8).u64(10).raw("abc"); }},
      {"unknown value type", [] { return GgufBytes().header(1).str("x.y").u32(13).u32(0); }},
      {"unknown type of a wanted key", [] { return GgufBytes().header(1).str("general.name").u32(99); }},
      {"nested array", [] { return GgufBytes().header(1).str("x.y").u32(9).u32(9).u64(0); }},
      {"nested wanted array, empty",
       [] { return GgufBytes().header(1).str("general.languages").u32(9).u32(9).u64(0); }},
      {"array count above limit",
       [] { return GgufBytes().header(1).str("x.y").u32(9).u32(4).u64(16'777'217); }},
      {"unknown array element type", [] { return GgufBytes().header(1).str("x.y").u32(9).u32(42).u64(0); }},
      {"string length above limit", [] { return GgufBytes().header(1).str("x.y").u32(8).u64(67'108'865); }},
      {"key length near 2^64", [] { return GgufBytes().header(1).u64(~0ull); }},
      {"array data past the end",
       [] { return GgufBytes().header(1).str("x.y").u32(9).u32(12).u64(16'777'216).raw("\0"); }},
      {"4097 languages",
       [] {
         // This cap belongs to the wanted key alone; LongUnwantedArrayIsSkipped has as many
         // elements under another key and is accepted.
         std::vector<std::string> many(4097, "en");
         return GgufBytes().header(1).kv_str_array("general.languages", many);
       }},
      {"wanted element type unknown",
       [] { return GgufBytes().header(1).str("general.languages").u32(9).u32(77).u64(1).u32(0); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read(c.build()).has_value()) << c.name;
  }
}

// A FIFO or a folder named like a model gives no metadata, at once: the reader never waits in
// open() or read() for a writer. The guard only turns a reader that waits into a failure.
TEST_F(GgufMetadataTest, AFileThatIsNotRegularGivesNoMetadataWithoutWaiting) {
  const fs::path fifo = dir_ / "fifo.gguf";
  // Nobody opens the write end, so an ordinary blocking open for reading would wait here without
  // end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_ / "folder.gguf";
  fs::create_directory(folder);
  for (const fs::path& path : {fifo, folder}) {
    // A promise can be set only once, so both paths get a fresh one.
    std::promise<bool> read_something;
    std::future<bool> result = read_something.get_future();
    std::thread reader([&] { read_something.set_value(read_gguf_metadata(path).has_value()); });
    // The read runs on its own thread because a blocked open() could not be timed out from within;
    // 20 seconds is only the upper bound for a reader that hangs.
    const bool returned = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
      // Lets a reader blocked on the FIFO go on, so the test can end.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK, opening the write end fails at once when no reader has the FIFO open,
      // instead of hanging the test as well. Closing it again straight away gives a waiting reader
      // end of file.
      if (writer >= 0) close(writer);
    }
    // The thread uses the promise and the path by reference, so it has to end before this round's
    // variables go. Destroying a thread that is still joinable would also terminate the process.
    reader.join();
    EXPECT_TRUE(returned) << path << ": the reader waited";
    EXPECT_FALSE(result.get()) << path;
  }
}

TEST_F(GgufMetadataTest, ReadsFileWrittenByGgml) {
  const fs::path path = dir_ / "written.gguf";
  // The three flags are streaming, translate and lang_detect, in the order of the struct's fields.
  testing::write_gguf_file(path,
                           {"parakeet", "My Parakeet", {"en", "zh-Hans", "zh-Hant"}, true, false, true});
  const auto m = read_gguf_metadata(path);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "My Parakeet");
  EXPECT_EQ(m->architecture, "parakeet");
  EXPECT_TRUE(m->architecture_supported);
  EXPECT_EQ(m->languages, (std::vector<std::string>{"en", "zh-Hans", "zh-Hant"}));
  EXPECT_EQ(m->streaming, true);
  // Compares an optional with false, so a flag stored as false must be present; an absent one
  // would fail here.
  EXPECT_EQ(m->translate, false);
  EXPECT_EQ(m->lang_detect, true);
  // The writer sets no "stt.variant" key, so the field has to stay empty.
  EXPECT_FALSE(m->variant.has_value());
}

TEST_F(GgufMetadataTest, VersionsTwoAndThreeAreRead) {
  // Versions 1 and 4 are refused in the malformed table, which fixes the accepted range from both
  // sides.
  for (uint32_t version : {2u, 3u}) {
    GgufBytes b;
    b.header(1, version).kv_str("general.architecture", "granite");
    const auto m = read(b);
    ASSERT_TRUE(m.has_value()) << version;
    EXPECT_TRUE(m->architecture_supported);
  }
}

TEST_F(GgufMetadataTest, NoPairsGiveEmptyMetadata) {
  // A complete header that announces zero pairs is a valid file, unlike the empty file in the
  // malformed table.
  const auto m = read(GgufBytes().header(0));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, GgufModelMetadata{});
}

TEST_F(GgufMetadataTest, MillionPairsAreAcceptedWhenTheWantedKeysComeFirst) {
  GgufBytes b;
  // The header promises a million pairs but only seven follow. The read can succeed only if the
  // reader stops once it has the seventh wanted key; going on would reach the end of the file,
  // which is refused as in the "pairs missing" case.
  b.header(1'000'000);
  seven_keys(b);
  const auto m = read(b);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "Tiny");
  EXPECT_EQ(m->variant, "base");
}

TEST_F(GgufMetadataTest, MalformedPairAfterTheSevenKeysDoesNotMatter) {
  GgufBytes b;
  // Of the nine announced pairs, seven are good, the eighth has an unknown value type and the
  // ninth does not exist. Neither is reached.
  b.header(9);
  seven_keys(b).str("x.y").u32(200);
  EXPECT_TRUE(read(b).has_value());
}

TEST_F(GgufMetadataTest, ArchitectureSupportTable) {
  struct Case {
    const char* architecture;
    bool supported;
  };
  // The match is exact and case-sensitive: "granite" is supported while "Granite" is not. An
  // unsupported architecture still gives metadata, with only the flag off.
  for (const auto& c :
       {Case{"granite", true}, Case{"granite_speech", true}, Case{"moonshine_streaming", true},
        Case{"cohere", true}, Case{"Granite", false}, Case{"WHISPER", false}, Case{"llama", false}}) {
    const auto m = read(GgufBytes().header(1).kv_str("general.architecture", c.architecture));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->architecture_supported, c.supported) << c.architecture;
  }
  // A wanted key with a well-formed value of the wrong type is passed over rather than refused:
  // the file is accepted and the field stays empty.
  const auto numeric = read(GgufBytes().header(1).kv_u32("general.architecture", 5));
  ASSERT_TRUE(numeric.has_value());
  EXPECT_FALSE(numeric->architecture.has_value());
  EXPECT_FALSE(numeric->architecture_supported);
}

TEST_F(GgufMetadataTest, CapabilityFlagTypes) {
  struct Case {
    const char* name;
    std::function<void(GgufBytes&)> value;  // type code and value bytes
    std::optional<bool> expected;
  };
  // Bool, 8-bit and 32-bit integers are taken as flags, with any non-zero value meaning true, so a
  // bool byte of 2 and an int32 of -5 both count. The 16-bit, 64-bit, float and string values
  // leave the flag unset, but the file is still accepted.
  const std::vector<Case> cases = {
      {"bool 2", [](GgufBytes& b) { b.u32(7).u8(2); }, true},
      {"bool 0", [](GgufBytes& b) { b.u32(7).u8(0); }, false},
      {"uint8 1", [](GgufBytes& b) { b.u32(0).u8(1); }, true},
      {"int8 -1", [](GgufBytes& b) { b.u32(1).u8(0xFF); }, true},
      {"uint32 7", [](GgufBytes& b) { b.u32(4).u32(7); }, true},
      {"int32 -5", [](GgufBytes& b) { b.u32(5).i32(-5); }, true},
      {"int32 0", [](GgufBytes& b) { b.u32(5).i32(0); }, false},
      {"uint16 1", [](GgufBytes& b) { b.u32(2).u16(1); }, std::nullopt},
      {"float32 1.0", [](GgufBytes& b) { b.u32(6).f32(1.0f); }, std::nullopt},
      {"uint64 1", [](GgufBytes& b) { b.u32(10).u64(1); }, std::nullopt},
      {"string", [](GgufBytes& b) { b.u32(8).str("true"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    GgufBytes b;
    b.header(1).str("stt.capability.streaming");
    c.value(b);
    const auto m = read(b);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->streaming, c.expected) << c.name;
  }
}

TEST_F(GgufMetadataTest, LanguageArrays) {
  // An empty array gives a present but empty list, which differs from the unset list that the
  // integer array below produces.
  const auto empty = read(GgufBytes().header(1).kv_str_array("general.languages", {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->languages, std::vector<std::string>{});

  const auto ints = read(GgufBytes().header(1).str("general.languages").u32(9).u32(5).u64(2).i32(1).i32(2));
  ASSERT_TRUE(ints.has_value());
  EXPECT_FALSE(ints->languages.has_value());

  // Type code 77 is refused in the malformed table, where the array has one element. With a count
  // of zero it passes, though only for the wanted key: an empty array of unknown type under "x.y"
  // is refused.
  const auto empty_unknown = read(GgufBytes().header(1).str("general.languages").u32(9).u32(77).u64(0));
  ASSERT_TRUE(empty_unknown.has_value());
  EXPECT_EQ(empty_unknown->languages, std::vector<std::string>{});  // no element to refuse
}

TEST_F(GgufMetadataTest, LongUnwantedArrayIsSkipped) {
  GgufBytes b;
  // The array holds 4097 * 4 = 16,388 bytes of int32 data. Finding the name after it shows that
  // the skip ended exactly at the next pair; a wrong element size would land inside the data.
  b.header(2).str("tokenizer.ggml.token_type").u32(9).u32(5).u64(4097);
  for (int i = 0; i < 4097; ++i) b.i32(i);
  b.kv_str("general.name", "After");
  const auto m = read(b);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "After");
}

TEST_F(GgufMetadataTest, RepeatedKeyTakesLastValue) {
  // The second value replaces the first, so meeting a wanted key once must not make the reader
  // ignore it later.
  const auto m = read(GgufBytes().header(2).kv_str("general.name", "first").kv_str("general.name", "second"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "second");
}

TEST_F(GgufMetadataTest, MetadataBeyondTheFirstWindowIsRead) {
  GgufBytes b;
  // A token takes 8 length bytes and 5 characters, so 30,000 of them fill 390,000 bytes, well past
  // 64 KiB.
  std::vector<std::string> tokens(30'000, "token");
  b.header(2).kv_str_array("tokenizer.ggml.tokens", tokens).kv_str("general.architecture", "moss");
  // Guards the test itself: with a smaller file the architecture would lie within the first 64 KiB
  // and the case would prove nothing about reading on.
  ASSERT_GT(b.bytes().size(), 64u * 1024);
  const auto m = read(b);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->architecture, "moss");
}

TEST_F(GgufMetadataTest, MetadataNeedingMoreThanSixteenMebibytesIsRefused) {
  GgufBytes b;
  // A 17 MiB string is below the 64 MiB limit on a single string, so the refusal comes from the
  // bound on how much metadata is read in total.
  b.header(2).str("x.blob").u32(8).str(std::string(17u * 1024 * 1024, 'a')).kv_str("general.name", "late");
  EXPECT_FALSE(read(b).has_value());
}

TEST_F(GgufMetadataTest, InvalidUtf8BecomesReplacementCharacter) {
  // The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that the "n" does not
  // continue. Both are replaced separately by U+FFFD, and the "n" is kept.
  const auto m = read(GgufBytes().header(1).kv_str("general.name", "bad\xFF\xC3name"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
}

TEST_F(GgufMetadataTest, MissingFileGivesNoMetadata) {
  EXPECT_FALSE(read_gguf_metadata(dir_ / "absent.gguf").has_value());
  EXPECT_FALSE(read_gguf_metadata(dir_).has_value());
}

TEST(GgufStringTest, ReportsWhatIsMissing) {
  GgufBytes b;
  // The length says 5 but only 2 characters follow. The parser asks for data up to offset 8 + 5 =
  // 13 and leaves pos at 0, so the caller can fetch more and parse the same string again from its
  // start.
  b.u64(5).raw("ab");
  uint64_t pos = 0;
  auto outcome = gguf_parse::read_gguf_string(b.bytes(), pos);
  ASSERT_TRUE(std::holds_alternative<gguf_parse::NeedMore>(outcome));
  EXPECT_EQ(std::get<gguf_parse::NeedMore>(outcome).offset, 13u);
  EXPECT_EQ(pos, 0u);

  GgufBytes big;
  // Refused on the length alone. Answering NeedMore here would make a caller fetch 64 MiB for a
  // string that is not allowed anyway.
  big.u64(67'108'865);
  pos = 0;
  outcome = gguf_parse::read_gguf_string(big.bytes(), pos);
  ASSERT_TRUE(std::holds_alternative<gguf_parse::Invalid>(outcome));
  EXPECT_EQ(std::get<gguf_parse::Invalid>(outcome).message, "string length too large");
}

TEST(GgufCapabilitiesTest, LanguageNormalisationDecidesSelection) {
  GgufModelMetadata m;
  // Both Chinese variants shorten to "zh", the duplicate is dropped and the order of first
  // appearance is kept. Two distinct languages remain, so there is something to select.
  m.languages = std::vector<std::string>{"zh-Hans", "zh-Hant", "en"};
  m.translate = true;
  auto caps = gguf_model_capabilities(m);
  EXPECT_EQ(caps.languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_TRUE(caps.supports_language_selection);
  EXPECT_TRUE(caps.supports_translation);
  EXPECT_FALSE(caps.supports_streaming);

  // Two entries in the file but one after shortening: selection depends on the normalised list,
  // not on the raw count.
  m.languages = std::vector<std::string>{"zh-Hans", "zh-Hant"};
  caps = gguf_model_capabilities(m);
  EXPECT_EQ(caps.languages, std::vector<std::string>{"zh"});
  EXPECT_FALSE(caps.supports_language_selection);

  caps = gguf_model_capabilities(std::nullopt);
  EXPECT_TRUE(caps.languages.empty());
  EXPECT_FALSE(caps.supports_language_detection);
}

TEST(GgufModelNameTest, TrimsUnicodeWhiteSpace) {
  GgufModelMetadata m;
  EXPECT_FALSE(gguf_model_name(m).has_value());
  m.name = "   ";
  EXPECT_FALSE(gguf_model_name(m).has_value());
  // The ideographic space U+3000 and the no-break space U+00A0 are multi-byte in UTF-8, so a trim
  // by single ASCII bytes would miss them. The space inside the name stays.
  m.name = "\u3000 Whisper Tiny\u00A0\n";
  EXPECT_EQ(gguf_model_name(m), "Whisper Tiny");
}

TEST(DisplayNameTest, FromFileStem) {
  struct Case {
    const char* stem;
    const char* expected;
  };
  // Hyphens, underscores and spaces all separate words, and a run of them counts as one, so "--"
  // leaves nothing. Only the first letter of a word changes, and its upper case may be longer than
  // the letter: "ß" becomes "SS".
  for (const auto& c :
       {Case{"parakeet-tdt_custom", "Parakeet Tdt Custom"}, Case{"my__model  large", "My Model Large"},
        Case{"my-model", "My Model"}, Case{"ßeta-ñu", "SSeta Ñu"}, Case{"x", "X"}, Case{"", ""},
        Case{"--", ""}, Case{"already Upper", "Already Upper"}}) {
    EXPECT_EQ(display_name_from_file_stem(c.stem), c.expected) << c.stem;
  }
}

}  // namespace
}  // namespace parlen
