// The real parlen executable on model files that changed or hold too much. Transcribing a file
// again and again (--repeat) while its model file changes under it, on a tiny model of every
// speech-library family: another (smaller) model copied over it is loaded and run, then the
// file cut to nothing ends the run with the reason. No signal ends the process (weights mapped
// from the file ended it with SIGBUS, and a copied-over model went unnoticed). A model whose
// first vocabulary piece is 1 MiB long is refused with the reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gguf.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/families/family_fixtures.h"
#include "tests/speech/models/moonshine_streaming/streaming_fixture.h"
#include "tests/src/lib/headless/headless_home.h"
#include "tests/support/eventually.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;
using speech_test::FamilyFixture;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each finished run says so on standard error.
constexpr const char* kRunDone = "Transcription completed in ";

class ChangedModelFile : public ::testing::TestWithParam<FamilyFixture> {
 protected:
  void SetUp() override {
    std::vector<float> audio(16000);
    for (size_t i = 0; i < audio.size(); ++i)
      audio[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    ASSERT_TRUE(write_wav16(home_.root() / "speech.wav", audio));
    ASSERT_TRUE(GetParam().write(model().string()));
    // The model copied over it: the smallest of the other families', so that the file also
    // shrinks under the loaded model.
    uintmax_t smallest = UINTMAX_MAX;
    for (const FamilyFixture& other : speech_test::family_fixtures()) {
      if (std::string(other.name) == GetParam().name) continue;
      const fs::path candidate = home_.root() / (std::string(other.name) + ".gguf");
      ASSERT_TRUE(other.write(candidate.string()));
      if (fs::file_size(candidate) < smallest) {
        smallest = fs::file_size(candidate);
        replacement_ = candidate;
      }
    }
  }

  fs::path model() const { return home_.models() / "changing.gguf"; }

  HeadlessHome home_{"parlen_changed_model_"};
  fs::path replacement_;
};

TEST_P(ChangedModelFile, IsLoadedAgainOrRefusedWithTheReason) {
  auto running =
      home_.start(PARLEN_BINARY, "--transcribe-file " + shell_quoted((home_.root() / "speech.wav").string()) +
                                     " --model changing --repeat 100000");
  ASSERT_NE(running, nullptr);
  auto runs = [&] { return count_of(running->err(), kRunDone); };
  ASSERT_TRUE(parlen_test::eventually([&] { return runs() >= 1; }, std::chrono::seconds(120)))
      << running->err();

  // cp writes the other model into the loaded file itself, as a download or a copy by hand does.
  ASSERT_EQ(std::system(
                ("cp " + shell_quoted(replacement_.string()) + " " + shell_quoted(model().string())).c_str()),
            0);
  const size_t copied_at = runs();
  ASSERT_TRUE(parlen_test::eventually([&] { return runs() >= copied_at + 2; }, std::chrono::seconds(120)))
      << running->err();

  fs::resize_file(model(), 0);
  const HeadlessOutcome o = running->wait(120'000);
  EXPECT_EQ(o.signal, 0) << o.err;
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("The file of model 'changing' changed since it was loaded"), std::string::npos)
      << o.err;
  EXPECT_NE(
      o.err.find("error: transcribe failed: The model file changed on disk and could not be loaded again: "),
      std::string::npos)
      << o.err;
}

INSTANTIATE_TEST_SUITE_P(Families, ChangedModelFile, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// moonshine_streaming turned 2.4 s of audio into 906 MB of text from a first piece of 16 MB.
TEST(LongVocabularyPiece, IsRefusedAtLoadWithTheReason) {
  HeadlessHome home("parlen_long_piece_");
  ASSERT_TRUE(write_wav16(home.root() / "speech.wav", std::vector<float>(38400, 0.1f)));
  ASSERT_TRUE(streaming_test::write_gguf(
      streaming_test::TinyStreaming{}, (home.models() / "long-piece.gguf").string(),
      [](speech_test::GgufFixture& g) {
        const int64_t id = gguf_find_key(g.context(), "tokenizer.ggml.tokens");
        std::vector<std::string> pieces;
        for (size_t i = 0; i < gguf_get_arr_n(g.context(), id); ++i)
          pieces.emplace_back(gguf_get_arr_str(g.context(), id, i));
        pieces.at(0) = std::string(size_t{1} << 20, 'a');
        g.set_str_array("tokenizer.ggml.tokens", pieces);
      }));
  const HeadlessOutcome o =
      home.run(PARLEN_BINARY, "--transcribe-file " + shell_quoted((home.root() / "speech.wav").string()) +
                                  " --model long-piece");
  EXPECT_EQ(o.signal, 0) << o.err;
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("error: load_model('long-piece') failed: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("tokenizer.ggml.tokens entry 0 is 1048576 bytes long, more than the 1024 bytes a "
                       "vocabulary piece may hold"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.out.find("text: "), std::string::npos) << o.out;
}

}  // namespace
}  // namespace parlen::testing
