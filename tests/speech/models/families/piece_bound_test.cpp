// A model whose first vocabulary piece is 1 MiB long is refused at load, in every family that
// reads a vocabulary, with the key and the entry named: such a piece turned seconds of audio
// into a transcript of megabytes (moonshine_streaming: 906 MB from a 16 MB piece).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/gguf_rewrite.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

// The family's file written again with the first entry of the string array `key` made 1 MiB
// long, everything else as it was; false when the file has no such array.
bool lengthen_first_entry(const std::string& path, const char* key) {
  return speech_test::rewrite_string_array(path, key, [](std::vector<std::string>& entries) {
           entries.at(0) = std::string(size_t{1} << 20, 'a');
         }) == speech_test::ArrayRewrite::Written;
}

// The vocabulary a family reads: the tokenizer's, or granite_nar's characters besides.
std::vector<const char*> vocabulary_keys(const FamilyFixture& family) {
  if (std::string(family.name) == "sortformer") return {};  // a diarizer: no vocabulary
  if (std::string(family.name) == "granite_nar")
    return {"tokenizer.ggml.tokens", "stt.granite_nar.ctc_chars"};
  return {"tokenizer.ggml.tokens"};
}

class PieceBound : public ::testing::TestWithParam<FamilyFixture> {};

TEST_P(PieceBound, AFirstPieceOfOneMebibyteIsRefusedAtLoad) {
  for (const char* key : vocabulary_keys(GetParam())) {
    SCOPED_TRACE(key);
    speech_test::LogCapture log;
    const speech_test::LoadedFixture l(
        "m.gguf",
        [&](const std::string& path) { return GetParam().write(path) && lengthen_first_entry(path, key); },
        {});
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(
        log.contains(std::string(key) +
                     " entry 0 is 1048576 bytes long, more than the 1024 bytes a vocabulary piece may hold"))
        << "the log holds " << log.lines().size() << " lines";
  }
}

INSTANTIATE_TEST_SUITE_P(Families, PieceBound, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
