// A model whose first vocabulary piece is 1 MiB long is refused at load, in every family that
// reads a vocabulary, with the key and the entry named: such a piece turned seconds of audio
// into a transcript of megabytes (moonshine_streaming: 906 MB from a 16 MB piece).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

// The family's file written again with the first entry of the string array `key` made 1 MiB
// long, everything else as it was; false when the file has no such array.
bool lengthen_first_entry(const std::string& path, const char* key) {
  ggml_context* data = nullptr;
  gguf_context* file = gguf_init_from_file(path.c_str(), gguf_init_params{false, &data});
  if (file == nullptr) return false;
  const int64_t id = gguf_find_key(file, key);
  bool ok = id >= 0 && gguf_get_kv_type(file, id) == GGUF_TYPE_ARRAY &&
            gguf_get_arr_type(file, id) == GGUF_TYPE_STRING;
  if (ok) {
    std::vector<std::string> entries;
    for (size_t i = 0; i < gguf_get_arr_n(file, id); ++i) entries.emplace_back(gguf_get_arr_str(file, id, i));
    entries.at(0) = std::string(size_t{1} << 20, 'a');
    std::vector<const char*> pointers;
    for (const std::string& entry : entries) pointers.push_back(entry.c_str());
    gguf_context* out = gguf_init_empty();
    gguf_set_kv(out, file);
    gguf_set_arr_str(out, key, pointers.data(), pointers.size());
    for (ggml_tensor* t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t))
      gguf_add_tensor(out, t);
    ok = gguf_write_to_file(out, path.c_str(), false);
    gguf_free(out);
  }
  gguf_free(file);
  ggml_free(data);
  return ok;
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
