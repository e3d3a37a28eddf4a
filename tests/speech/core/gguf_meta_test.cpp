// Typed GGUF key readers and the shared capability and language keys.

#include <gtest/gtest.h>

#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"

namespace {

using speech_test::GgufFixture;
using namespace transcribe;

// Readers run on the fixture's context directly: same gguf_context as a file gives.
class GgufReadersTest : public ::testing::Test {
 protected:
  // One key of each type, so that a test can provoke a type mismatch just by asking for another
  // key.
  GgufReadersTest() {
    f_.set_str("s", "text")
        .set_u32("u", 7)
        .set_i32("i", -3)
        .set_f32("f", 1.5f)
        .set_bool("b", true)
        .set_u64("u64", 9)
        .set_str_array("sa", {"en", "de"})
        .set_i32_array("ia", {1, 2, 3})
        .set_u32_array("ua", {1});
  }
  const gguf_context* ctx() const { return f_.context(); }
  // Left non-const so that a test can add keys of its own before reading.
  GgufFixture f_;
  speech_test::LogCapture log_;
};

// The try readers return 0 for an absent key, 1 for a value read and 2 for a wrong type. The
// output is written only on 1, and neither of the other two results logs anything.
TEST_F(GgufReadersTest, TryReadersAnswerAbsentFoundWrongType) {
  std::string s = "untouched";
  EXPECT_EQ(gguf_kv_try_str(ctx(), "missing", &s), 0);
  EXPECT_EQ(gguf_kv_try_str(ctx(), "u", &s), 2);
  EXPECT_EQ(s, "untouched");
  EXPECT_EQ(gguf_kv_try_str(ctx(), "s", &s), 1);
  EXPECT_EQ(s, "text");

  uint32_t u = 0;
  EXPECT_EQ(gguf_kv_try_u32(ctx(), "i", &u), 2);
  EXPECT_EQ(gguf_kv_try_u32(ctx(), "u", &u), 1);
  EXPECT_EQ(u, 7u);
  float f = 0;
  EXPECT_EQ(gguf_kv_try_f32(ctx(), "u", &f), 2);
  EXPECT_EQ(gguf_kv_try_f32(ctx(), "f", &f), 1);
  EXPECT_FLOAT_EQ(f, 1.5f);

  int32_t i = 0;
  // This reader takes both INT32 and UINT32, while the u32 reader above refuses INT32. A 64-bit
  // value is refused by type, even though 9 would fit.
  EXPECT_EQ(gguf_kv_try_int(ctx(), "i", &i), 1);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(gguf_kv_try_int(ctx(), "u", &i), 1);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(gguf_kv_try_int(ctx(), "u64", &i), 2);
  EXPECT_EQ(gguf_kv_try_int(ctx(), "missing", &i), 0);
  EXPECT_TRUE(log_.lines().empty());
}

// A UINT32 is bounded as stored: beyond the int range it is out of range for every key but a
// 32-bit mask's, whose bits the signed output keeps, and a token id's, which reads negative
// ("none") through the bit-for-bit reader.
TEST_F(GgufReadersTest, UnsignedValuesBeyondTheIntRange) {
  // A separate fixture that also names its architecture: the try reader is given no family name,
  // yet its message has to begin with "fam".
  GgufFixture g;
  g.set_str("general.architecture", "fam")
      .set_u32("big", 0xFFFFFFFEu)
      .set_u32("stt.fam.features", 0xFFFFFFFEu)
      .set_u32("stt.fam.bos_token_id", 0xFFFFFFFFu)
      .set_u32("stt.fam.n_layers", 0x80000000u);
  int32_t i = 7;
  // 0xFFFFFFFE is stored under two keys with different outcomes: the name of the key decides which
  // bounds apply. Here the result is 3, out of range, and the output keeps its 7.
  EXPECT_EQ(gguf_kv_try_int(g.context(), "big", &i), 3);
  EXPECT_EQ(i, 7);
  // As a mask the same bits are kept, and 0xFFFFFFFE read as signed is -2.
  EXPECT_EQ(gguf_kv_try_int(g.context(), "stt.fam.features", &i), 1);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(gguf_kv_require_int_bits(g.context(), "stt.fam.bos_token_id", "fam", i), TRANSCRIBE_OK);
  EXPECT_EQ(i, -1);
  // 0x80000000 would turn negative if it were converted first. It is compared as 2147483648
  // instead, fails the layer count's limit, and leaves the -1 from the previous read in place.
  EXPECT_EQ(gguf_kv_require_int_bits(g.context(), "stt.fam.n_layers", "fam", i), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(i, -1);
  EXPECT_TRUE(log_.contains("fam: big = 4294967294 out of range [0, 16777216]", TRANSCRIBE_LOG_ERROR));
  EXPECT_TRUE(
      log_.contains("fam: stt.fam.n_layers = 2147483648 out of range [1, 1024]", TRANSCRIBE_LOG_ERROR));
}

TEST_F(GgufReadersTest, ArrayReaders) {
  // Starts filled, so that a refused read can be seen to leave the vector alone and a successful
  // one to replace its contents instead of appending.
  std::vector<std::string> strings = {"keep"};
  EXPECT_EQ(gguf_kv_try_str_array(ctx(), "ia", &strings), 2);
  EXPECT_EQ(strings, std::vector<std::string>{"keep"});
  // A single string does not count as an array of one.
  EXPECT_EQ(gguf_kv_try_str_array(ctx(), "s", &strings), 2);
  EXPECT_EQ(gguf_kv_try_str_array(ctx(), "missing", &strings), 0);
  EXPECT_EQ(gguf_kv_try_str_array(ctx(), "sa", &strings), 1);
  EXPECT_EQ(strings, (std::vector<std::string>{"en", "de"}));

  std::vector<int32_t> ints = {9};
  // Stricter than the scalar int reader: an array of UINT32 is not accepted as INT32, even when
  // its values would fit.
  EXPECT_EQ(gguf_kv_try_i32_array(ctx(), "ua", &ints), 2);
  EXPECT_EQ(gguf_kv_try_i32_array(ctx(), "sa", &ints), 2);
  EXPECT_EQ(ints, std::vector<int32_t>{9});
  EXPECT_EQ(gguf_kv_try_i32_array(ctx(), "ia", &ints), 1);
  EXPECT_EQ(ints, (std::vector<int32_t>{1, 2, 3}));
}

// For a required key, absent and wrong type are the same failure, with one shared message.
TEST_F(GgufReadersTest, RequiredReadersLogAndFail) {
  uint32_t u = 0;
  EXPECT_EQ(gguf_kv_require_u32(ctx(), "u", "fam", &u), TRANSCRIBE_OK);
  EXPECT_EQ(gguf_kv_require_u32(ctx(), "i", "fam", &u), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("fam: required KV \"i\" missing or wrong type", TRANSCRIBE_LOG_ERROR));
  float f = 0;
  EXPECT_EQ(gguf_kv_require_f32(ctx(), "nope", "fam", &f), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("fam: required KV \"nope\" missing or wrong type"));
  std::string s;
  EXPECT_EQ(gguf_kv_require_str(ctx(), "s", "fam", &s), TRANSCRIBE_OK);
  EXPECT_EQ(gguf_kv_require_str(ctx(), "sa", "fam", &s), TRANSCRIBE_ERR_GGUF_LOAD);
}

// The default stands in only for an absent key. A key that is present with the wrong type is an
// error, so a badly written file is not silently read as the default.
TEST_F(GgufReadersTest, OptionalReadersDefaultOrFail) {
  bool b = false;
  EXPECT_EQ(gguf_kv_opt_bool(ctx(), "missing", "fam", true, &b), TRANSCRIBE_OK);
  EXPECT_TRUE(b);
  // The default is the opposite of the stored value, so the result shows which of the two was
  // used.
  EXPECT_EQ(gguf_kv_opt_bool(ctx(), "b", "fam", false, &b), TRANSCRIBE_OK);
  EXPECT_TRUE(b);
  EXPECT_EQ(gguf_kv_opt_bool(ctx(), "u", "fam", false, &b), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("fam: optional KV \"u\" has wrong type", TRANSCRIBE_LOG_ERROR));

  std::string s;
  EXPECT_EQ(gguf_kv_opt_str(ctx(), "missing", "fam", "dflt", &s), TRANSCRIBE_OK);
  EXPECT_EQ(s, "dflt");
  EXPECT_EQ(gguf_kv_opt_str(ctx(), "i", "fam", "dflt", &s), TRANSCRIBE_ERR_GGUF_LOAD);

  int32_t i = 0;
  EXPECT_EQ(gguf_kv_opt_i32(ctx(), "i", "fam", 5, &i), TRANSCRIBE_OK);
  EXPECT_EQ(i, -3);
  // The bool reader has already logged this same text for "u". Without clearing, the check below
  // would pass even if this call logged nothing.
  log_.clear();
  EXPECT_EQ(gguf_kv_opt_i32(ctx(), "u", "fam", 5, &i), TRANSCRIBE_ERR_GGUF_LOAD);  // UINT32 is not INT32 here
  EXPECT_TRUE(log_.contains("fam: optional KV \"u\" has wrong type"));
}

// The optional int reader in each of the wordings and absent-key readings the families use.
TEST_F(GgufReadersTest, OptionalIntKeysKeepOrClearAndNameTheKeyTheFamilysWay) {
  // 0x80000000 is one above the largest int32; this reader turns it into -1 and reports success.
  f_.set_u32("huge_id", 0x80000000u);
  struct Case {
    const char* key;
    OptionalKeyStyle style;
    transcribe_status status;
    // The expected field after the call. It starts at 42, so 42 here means it was kept and 0 that
    // it was cleared.
    int32_t field;
    const char* logged;
  };
  const Case cases[] = {
      {"u", {}, TRANSCRIBE_OK, 7, nullptr},
      {"huge_id", {}, TRANSCRIBE_OK, -1, nullptr},
      {"missing", {}, TRANSCRIBE_OK, 42, nullptr},
      {"missing", {.quoted_key = true}, TRANSCRIBE_OK, 42, nullptr},
      {"missing", {.quoted_key = true, .zero_when_absent = true}, TRANSCRIBE_OK, 0, nullptr},
      {"i", {}, TRANSCRIBE_ERR_GGUF_LOAD, 42, "fam: KV i has wrong type"},
      {"i", {.quoted_key = true}, TRANSCRIBE_ERR_GGUF_LOAD, 42, "fam: \"i\" has wrong type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    log_.clear();
    int32_t field = 42;
    EXPECT_EQ(gguf_kv_opt_int_clamped(ctx(), c.key, "fam", field, c.style), c.status);
    EXPECT_EQ(field, c.field);
    // A null message means that nothing at all may be logged, not merely that a certain text is
    // missing.
    if (c.logged) {
      EXPECT_TRUE(log_.contains(c.logged, TRANSCRIBE_LOG_ERROR));
    } else {
      EXPECT_TRUE(log_.lines().empty());
    }
  }
}

TEST(GgufModelKeysTest, CapabilitiesOverTheArchitectureDefaults) {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  // Set before reading, as an architecture would do: the file has no such key, so the 1 must
  // survive.
  caps.lang_detect = 1;
  GgufFixture f;
  f.set_bool("stt.capability.translate", true).set_bool("stt.capability.streaming", false);
  EXPECT_EQ(gguf_read_capabilities(f.context(), &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.lang_detect, 1);
  EXPECT_EQ(caps.streaming, 0);
  EXPECT_EQ(gguf_read_capabilities(nullptr, &caps), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // A wrong type stops at once: later flags stay as they were.
  GgufFixture bad;
  // The value 0 would make sense, but its type is not bool. The flags are read in a fixed order
  // with lang_detect ahead of streaming, so the valid streaming key is never reached.
  bad.set_u32("stt.capability.lang_detect", 0).set_bool("stt.capability.streaming", true);
  EXPECT_EQ(gguf_read_capabilities(bad.context(), &caps), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(caps.streaming, 0);
}

TEST(GgufModelKeysTest, LanguagesTargetsAndPairs) {
  transcribe_model model;
  GgufFixture f;
  f.set_str_array("general.languages", {"en", "de", "fr"})
      .set_str_array("stt.translation.target_languages", {"de"})
      .set_str_array("stt.translation.pairs", {"en>de"});
  ASSERT_EQ(gguf_read_languages(f.context(), &model), TRANSCRIBE_OK);
  EXPECT_EQ(model.capabilities.n_languages, 3);
  EXPECT_STREQ(model.capabilities.languages[2], "fr");
  EXPECT_EQ(model.capabilities.n_target_languages, 1);
  EXPECT_STREQ(model.capabilities.target_languages[0], "de");
  // A pair has a direction: "en>de" allows neither the reverse nor another target, even when both
  // languages are listed. Once there is a list, an empty or null source is refused.
  EXPECT_TRUE(model_translation_pair_allowed(&model, "en", "de"));
  EXPECT_FALSE(model_translation_pair_allowed(&model, "de", "en"));
  EXPECT_FALSE(model_translation_pair_allowed(&model, "en", "fr"));
  EXPECT_FALSE(model_translation_pair_allowed(&model, "", "de"));
  EXPECT_FALSE(model_translation_pair_allowed(&model, nullptr, "de"));

  transcribe_model empty;
  GgufFixture g;
  g.set_str_array("general.languages", {});
  ASSERT_EQ(gguf_read_languages(g.context(), &empty), TRANSCRIBE_OK);
  EXPECT_EQ(empty.capabilities.n_languages, 0);
  // An empty list gives a null pointer along with the zero count, so callers must go by the count.
  EXPECT_EQ(empty.capabilities.languages, nullptr);
  // Without a list of pairs there is no restriction, and even unknown codes pass.
  EXPECT_TRUE(model_translation_pair_allowed(&empty, "xx", "yy"));

  GgufFixture bad;
  bad.set_str_array("general.languages", {"en"})
      .set_u32("stt.translation.target_languages", 1)
      .set_str_array("stt.translation.pairs", {"en>de"});
  transcribe_model partial;
  // Languages are read first, then targets, then pairs. The wrong type of the targets stops the
  // read midway, so the model keeps its one language but gets no pairs; a failed read does not
  // roll back.
  EXPECT_EQ(gguf_read_languages(bad.context(), &partial), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(partial.languages.size(), 1u);
  EXPECT_TRUE(partial.translation_pairs.empty());
}

TEST(GgufOpenTest, OpensIdentityAndStrings) {
  speech_test::TempDir dir;
  GgufFixture f;
  f.set_str("general.architecture", "kit_test")
      .set_str("stt.variant", "v2")
      .set_str("tokenizer.ggml.model", "gpt2")
      .set_u32("stt.kit_test.n", 3);
  ASSERT_TRUE(f.write(dir.file("m.gguf")));
  ModelMeta meta;
  ASSERT_EQ(gguf_open_model_meta(&meta, dir.file("m.gguf").c_str()), TRANSCRIBE_OK);
  EXPECT_EQ(meta.architecture, "kit_test");
  EXPECT_EQ(meta.variant, "v2");
  // Only string values are collected: the architecture, the variant and the tokenizer model, but
  // not the integer key.
  EXPECT_EQ(meta.strings.size(), 3u);
  EXPECT_EQ(meta.strings.at("tokenizer.ggml.model"), "gpt2");
  EXPECT_NE(meta.gguf, nullptr);
  model_meta_destroy(&meta);
  // Destroying resets the pointer, so a caller can tell that the context is gone.
  EXPECT_EQ(meta.gguf, nullptr);

  ModelMeta missing;
  EXPECT_EQ(gguf_open_model_meta(&missing, dir.file("none.gguf").c_str()), TRANSCRIBE_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(gguf_open_model_meta(&missing, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(GgufOpenTest, TensorDataMustLieInsideTheFile) {
  speech_test::TempDir dir;
  speech_test::LogCapture log;
  GgufFixture f;
  // 1024 floats take 4096 bytes, the size expected in the message below.
  f.set_str("general.architecture", "kit_test").add_f32_tensor("big", {1024});
  const std::string path = dir.file("t.gguf");
  ASSERT_TRUE(f.write(path));
  {
    // The inner block ends the life of this object before the file is rewritten.
    ModelMeta whole;
    EXPECT_EQ(gguf_open_model_meta(&whole, path.c_str()), TRANSCRIBE_OK);
  }
  std::vector<unsigned char> bytes = speech_test::read_file_bytes(path);
  // The tensor data reaches to the end of the file, so dropping a single byte is enough to cut it
  // short. The header is intact, which means the load can fail only on the comparison with the
  // file size.
  bytes.pop_back();
  ASSERT_TRUE(speech_test::write_file_bytes(path, bytes));
  ModelMeta cut;
  EXPECT_EQ(gguf_open_model_meta(&cut, path.c_str()), TRANSCRIBE_ERR_GGUF_LOAD);
  // The message is checked in two parts that leave out the offset, since that depends on how the
  // header is laid out.
  EXPECT_TRUE(log.contains("gguf_open_model_meta: tensor \"big\" (offset ", TRANSCRIBE_LOG_ERROR));
  EXPECT_TRUE(log.contains("4096 bytes) runs past the end of " + path + " (" + std::to_string(bytes.size()) +
                           " bytes)"));
}

}  // namespace
