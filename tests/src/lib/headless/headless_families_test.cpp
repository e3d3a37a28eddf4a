// Runs the real parlen executable in headless mode on a tiny generated model of each speech
// library family (each parakeet head, the attention encoder-decoders, the audio-language
// families), dropped into a private models folder: listed, then transcribed end to end. A
// crafted qwen3_asr file fails to load with the key named.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/canary/canary_fixture.h"
#include "tests/speech/models/canary_qwen/canary_qwen_fixture.h"
#include "tests/speech/models/cohere/cohere_fixture.h"
#include "tests/speech/models/funasr_nano/funasr_nano_fixture.h"
#include "tests/speech/models/granite/granite_fixture.h"
#include "tests/speech/models/granite_nar/granite_nar_fixture.h"
#include "tests/speech/models/moss/moss_fixture.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"
#include "tests/speech/models/qwen3_asr/qwen3_asr_fixture.h"
#include "tests/speech/models/voxtral/voxtral_fixture.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"
#include "tests/src/lib/headless/headless_home.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

struct Family {
  const char* name;
  const char* id;  // the model's id: its file name without ".gguf"
  std::function<bool(const std::string& path)> write_model;
  std::function<std::vector<float>()> speech;
  const char* transcript;  // what standard output holds after a transcription
};

std::function<bool(const std::string&)> parakeet_head(const char* head) {
  return [head](const std::string& path) {
    parakeet_test::TinyParakeet m;
    m.head = head;
    return parakeet_test::write_gguf(m, path);
  };
}

// The family fixture's default file, written by its own `write_gguf`.
template <class Tiny>
bool write_default(const std::string& path) {
  return write_gguf(Tiny{}, path);
}

std::vector<float> audio_lm_speech() {
  return canary_qwen_test::test_audio(1.5);
}

const Family kFamilies[] = {
    {"ParakeetTdt", "tiny-parakeet-tdt", parakeet_head("tdt"), [] { return parakeet_test::test_audio(1.5); },
     "\ntext: there cat\n"},
    {"ParakeetRnnt", "tiny-parakeet-rnnt", parakeet_head("rnnt"),
     [] { return parakeet_test::test_audio(1.5); }, "\ntext: there cat\n"},
    {"ParakeetCtc", "tiny-parakeet-ctc", parakeet_head("ctc"), [] { return parakeet_test::test_audio(1.5); },
     "\ntext: the\n"},
    {"Canary", "tiny-canary", write_default<canary_test::TinyCanary>,
     [] { return canary_test::test_audio(1.5); }, "\ntext: the cat sat\n"},
    {"Cohere", "tiny-cohere", write_default<cohere_test::TinyCohere>,
     [] { return canary_test::test_audio(1.5); }, "\ntext: the cat sat\n"},
    {"CanaryQwen", "tiny-canary-qwen", write_default<canary_qwen_test::TinyCanaryQwen>, audio_lm_speech,
     "\ntext: the cat sat\n"},
    {"Moss", "tiny-moss", write_default<moss_test::TinyMoss>, audio_lm_speech, "\ntext: Hello. Hi.\n"},
    {"FunAsrNano", "tiny-funasr-nano", write_default<funasr_nano_test::TinyFunAsrNano>, audio_lm_speech,
     "\ntext: the cat sat\n"},
    {"Granite", "tiny-granite", write_default<granite_test::TinyGranite>,
     [] { return granite_test::test_audio(1.5); }, "text: hello world\n"},
    {"GraniteNar", "tiny-granite-nar",
     [](const std::string& path) {
       granite_nar_test::TinyGraniteNar tiny;
       tiny.designed_decoder = true;
       tiny.forced_bpe_class = granite_nar_test::kCat + 1;
       return granite_nar_test::write_gguf(tiny, path);
     },
     [] { return granite_nar_test::test_audio(1.5); }, "text: cat\n"},
    {"Voxtral", "tiny-voxtral", write_default<voxtral_test::TinyVoxtral>,
     [] { return voxtral_test::test_audio(1.5); }, "\ntext: the cat sat\n"},
    {"VoxtralRealtime", "tiny-voxtral-realtime", write_default<realtime_test::TinyRealtime>,
     [] { return realtime_test::test_audio(1.5); }, "\ntext: the cat sat\n"},
    {"Qwen3Asr", "tiny-qwen3-asr", write_default<qwen3_asr_test::TinyQwenAsr>,
     [] { return qwen3_asr_test::test_audio(1.5); }, "\ntext: the cat sat\n"},
};

// Test names and failure messages name the family, not the record's bytes.
void PrintTo(const Family& family, std::ostream* os) {
  *os << family.name;
}

std::string family_name(const ::testing::TestParamInfo<Family>& param) {
  return param.param.name;
}

class HeadlessFamily : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GetParam().write_model((home_.models() / (std::string(GetParam().id) + ".gguf")).string()));
    ASSERT_TRUE(write_wav16(speech(), GetParam().speech()));
  }

  fs::path speech() const { return home_.root() / "speech.wav"; }
  std::string run(const std::string& arguments, int& status) const {
    const HeadlessOutcome outcome = home_.run(PARLEN_BINARY, arguments);
    status = outcome.status;
    return outcome.out + outcome.err;
  }

  HeadlessHome home_{"parlen_family_"};
};

TEST_P(HeadlessFamily, ListsAndTranscribesTheModel) {
  const Family& family = GetParam();
  int status = -1;
  const std::string listed = run("--list-models", status);
  ASSERT_EQ(status, 0) << listed;
  EXPECT_NE(listed.find(std::string("\xE2\x9C\x93  ") + family.id), std::string::npos) << listed;
  const std::string out =
      run("--transcribe-file " + shell_quoted(speech().string()) + " --model " + family.id, status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find(family.transcript), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Each, HeadlessFamily, ::testing::ValuesIn(kFamilies), family_name);

// The families that state no window: a recording longer than their run may hold in memory is
// refused (status 7, "… Split long audio into shorter segments …"), whatever its length.
class HeadlessLongAudio : public HeadlessFamily {
 protected:
  // What one piece's text is: the transcript's line without its "text: ".
  static std::string piece_text(const Family& family) {
    std::string line = family.transcript;
    line.erase(0, line.find("text: ") + 6);
    line.pop_back();
    return line;
  }
};

// The refused recording is cut in two at a quiet point, and each half again while it is
// refused; the pieces' texts are joined in order and progress runs to the recording's end.
TEST_P(HeadlessLongAudio, ARecordingRefusedAsTooLongIsTranscribedInPieces) {
  const Family& family = GetParam();
  std::vector<float> audio;
  for (int word = 0; word < 15; ++word) {  // 30 s: 1.5 s of speech, then half a second of quiet
    const std::vector<float> spoken = family.speech();
    audio.insert(audio.end(), spoken.begin(), spoken.end());
    audio.insert(audio.end(), 8000, 0.0f);
  }
  const fs::path long_wav = home_.root() / "long.wav";
  ASSERT_TRUE(write_wav16(long_wav, audio));
  const HeadlessOutcome o = home_.run(
      PARLEN_BINARY, "--transcribe-file " + shell_quoted(long_wav.string()) + " --model " + family.id,
      "TRANSCRIBE_MEMORY_LIMIT_MB=1");
  ASSERT_EQ(o.status, 0) << o.out << o.err;

  const std::string said = "The model refused 30.0s of the recording at once (";
  const size_t at = o.err.find(said);
  ASSERT_NE(at, std::string::npos) << o.err;
  const std::string line = o.err.substr(at, o.err.find('\n', at) - at);
  EXPECT_NE(line.find("Split long audio into shorter segments"), std::string::npos) << line;
  const std::string in = "; transcribing it in ";
  const size_t count_at = line.find(in);
  ASSERT_NE(count_at, std::string::npos) << line;
  const int pieces = std::stoi(line.substr(count_at + in.size()));
  EXPECT_GE(pieces, 2) << line;
  EXPECT_TRUE(line.ends_with(" pieces cut at quiet points")) << line;

  std::string text = piece_text(family);
  for (int piece = 1; piece < pieces; ++piece) text += " " + piece_text(family);
  EXPECT_NE(o.out.find("\ntext: " + text + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("progress: 100% (0:30 of 0:30)"), std::string::npos) << o.err;
}

// The same recording with no limit set but the machine's own: the pieces follow the memory the
// kernel says is available as the run starts (MemAvailable, here a /proc/meminfo of the test's
// own bound over the real one in a private mount namespace), half of which a graph may take.
TEST_P(HeadlessLongAudio, PiecesFollowTheMemoryAvailable) {
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no private mount namespace here";
  const Family& family = GetParam();
  std::vector<float> audio;
  for (int word = 0; word < 15; ++word) {
    const std::vector<float> spoken = family.speech();
    audio.insert(audio.end(), spoken.begin(), spoken.end());
    audio.insert(audio.end(), 8000, 0.0f);
  }
  const fs::path long_wav = home_.root() / "long.wav";
  ASSERT_TRUE(write_wav16(long_wav, audio));
  auto run_with_available = [&](uint64_t kib) {
    const fs::path meminfo = home_.root() / "meminfo";
    std::ofstream(meminfo) << "MemTotal:       24576000 kB\nMemFree:          100000 kB\nMemAvailable:   "
                           << kib << " kB\n";
    const std::string inner = "mount --bind " + shell_quoted(meminfo.string()) + " /proc/meminfo && exec " +
                              shell_quoted(PARLEN_BINARY) + " --transcribe-file " +
                              shell_quoted(long_wav.string()) + " --model " + family.id;
    return home_.run("/usr/bin/unshare", "-m /bin/sh -c " + shell_quoted(inner));
  };

  // 2 MiB available: graphs of at most 1 MiB, so the recording is cut as under a 1 MiB limit.
  const HeadlessOutcome tight = run_with_available(2048);
  ASSERT_EQ(tight.status, 0) << tight.out << tight.err;
  EXPECT_NE(tight.err.find("The model refused 30.0s of the recording at once ("), std::string::npos)
      << tight.err;
  EXPECT_NE(tight.err.find("more than the 1 MiB it can hold"), std::string::npos) << tight.err;
  EXPECT_NE(tight.out.find("\ntext: " + piece_text(family) + " " + piece_text(family)), std::string::npos)
      << tight.out;

  // 4 GiB available: the whole recording's graph fits, one run.
  const HeadlessOutcome roomy = run_with_available(4ull << 20);
  ASSERT_EQ(roomy.status, 0) << roomy.out << roomy.err;
  EXPECT_EQ(roomy.err.find("The model refused"), std::string::npos) << roomy.err;
  EXPECT_NE(roomy.out.find("\ntext: "), std::string::npos) << roomy.out;
}

INSTANTIATE_TEST_SUITE_P(StatingNoWindow, HeadlessLongAudio,
                         ::testing::Values(kFamilies[0], kFamilies[6], kFamilies[11]), family_name);

class HeadlessQwenAsr : public HeadlessFamily {};

// A crafted file used to abort the whole program inside the graph library (a NaN norm epsilon,
// an audio token outside the vocabulary); now its load fails with the key named, and the run
// ends with the status of a model that fails to load.
TEST_P(HeadlessQwenAsr, ACraftedFileFailsToLoadWithTheKeyNamed) {
  struct Case {
    const char* name;
    std::function<void(speech_test::GgufFixture&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"nan_epsilon",
       [](speech_test::GgufFixture& g) { g.set_f32("stt.qwen3_asr.decoder.rms_norm_eps", std::nanf("")); },
       "qwen3_asr: stt.qwen3_asr.decoder.rms_norm_eps = nan out of range [1e-12, 1]"},
      {"audio_token_beyond_the_vocabulary",
       [](speech_test::GgufFixture& g) { g.set_u32("stt.qwen3_asr.audio_token_id", 0x7FFFFFFFu); },
       "qwen3_asr: stt.qwen3_asr.audio_token_id = 2147483647 out of range [0, 16777216]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qwen3_asr_test::write_gguf(qwen3_asr_test::TinyQwenAsr{},
                                           (home_.models() / "crafted-qwen3-asr.gguf").string(), c.edit));
    int status = -1;
    const std::string out =
        run("--transcribe-file " + shell_quoted(speech().string()) + " --model crafted-qwen3-asr", status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Qwen3Asr, HeadlessQwenAsr, ::testing::Values(kFamilies[std::size(kFamilies) - 1]),
                         family_name);

}  // namespace
}  // namespace parlen::testing
