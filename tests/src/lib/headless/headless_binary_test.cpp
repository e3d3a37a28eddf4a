// Runs the real parlen executable in headless mode on a tiny generated whisper model and a
// WAV file made here, in a private data folder, and checks what it prints and returns.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/speech/models/gigaam/gigaam_fixture.h"
#include "tests/speech/models/medasr/medasr_fixture.h"
#include "tests/speech/models/moonshine/moonshine_fixture.h"
#include "tests/speech/models/moonshine_streaming/streaming_fixture.h"
#include "tests/speech/models/sensevoice/sensevoice_fixture.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"
#include "tests/speech/models/whisper/whisper_fixture.h"
#include "tests/src/lib/headless/headless_home.h"
#include "tests/src/lib/headless/wav_test_files.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

using Outcome = HeadlessOutcome;

// The progress lines of a run's standard error, in order.
std::vector<std::string> progress_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("progress: ")) lines.push_back(line);
  return lines;
}

// A run's progress moved, and ended at the whole recording: "progress: 100% (<whole>)".
void expect_progress_ends_at(const std::string& err, const std::string& whole) {
  const std::vector<std::string> lines = progress_lines(err);
  ASSERT_GE(lines.size(), 2u) << err;
  EXPECT_EQ(lines.back(), "progress: 100% (" + whole + ")");
  EXPECT_NE(lines.front(), lines.back());
}

class HeadlessBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new HeadlessHome("parlen_headless_");
    // As small as the layout allows, with a short decoder context: a model of random weights
    // decodes until its context is full, so the context bounds the run.
    const whisper_test::TinyWhisper m = whisper_test::smallest_english_whisper();
    ASSERT_TRUE(whisper_test::write_gguf(m, (models() / "tiny-whisper.gguf").string()));
    ASSERT_TRUE(sensevoice_test::write_gguf({}, (models() / "tiny-sensevoice.gguf").string()));
    gigaam_test::TinyGigaam gigaam;
    gigaam.n_fft = 512;
    gigaam.win_length = 400;
    gigaam.hop_length = 160;
    ASSERT_TRUE(gigaam_test::write_gguf(gigaam, (models() / "tiny-gigaam.gguf").string()));
    medasr_test::TinyMedAsr medasr;
    medasr.n_fft = 512;
    medasr.win_length = 400;
    medasr.hop_length = 160;
    ASSERT_TRUE(medasr_test::write_gguf(medasr, (models() / "tiny-medasr.gguf").string()));
    moonshine_test::TinyMoonshine moonshine;
    moonshine.decoder = moonshine_test::Decoder::kChain;
    ASSERT_TRUE(moonshine_test::write_gguf(moonshine, (models() / "tiny-moonshine.gguf").string()));
    moonshine.max_positions = 8;  // seven words and the end: a window of 8 x 250 ms
    ASSERT_TRUE(moonshine_test::write_gguf(moonshine, (models() / "tiny-moonshine-window.gguf").string()));
    moonshine.max_positions = 3;  // the designed text needs seven
    ASSERT_TRUE(moonshine_test::write_gguf(moonshine, (models() / "tiny-moonshine-capped.gguf").string()));
    streaming_test::TinyStreaming streaming;
    streaming.decoder.decoder = moonshine_test::Decoder::kChain;
    streaming.max_positions = 1024;  // encoder frames of 2 ms: the 1.5 s tone has 750
    ASSERT_TRUE(streaming_test::write_gguf(streaming, (models() / "tiny-moonshine-streaming.gguf").string()));
    // Encoder frames of 20 ms, as in the real model: its table holds 100 of them, 2 s of audio
    // (250 ms per position would be 25 s).
    streaming.frame_len = 80;
    streaming.max_positions = 100;
    ASSERT_TRUE(
        streaming_test::write_gguf(streaming, (models() / "tiny-moonshine-streaming-window.gguf").string()));
    ASSERT_TRUE(sortformer_test::write_gguf(sortformer_test::TinySortformer{},
                                            (models() / "tiny-sortformer.gguf").string()));
    ASSERT_TRUE(
        whisper_test::write_wav16((home_->root() / "tone.wav").string(), whisper_test::test_audio(1.5)));
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  static fs::path models() { return home_->models(); }

  // Runs parlen with a private home, data folder and model-hub cache; no session bus.
  static Outcome run(const std::string& arguments) { return home_->run(PARLEN_BINARY, arguments); }

  static std::string wav() { return shell_quoted((home_->root() / "tone.wav").string()); }

  static HeadlessHome* home_;
};

HeadlessHome* HeadlessBinaryTest::home_ = nullptr;

TEST_F(HeadlessBinaryTest, TranscribesADroppedModelAndReportsTimings) {
  const Outcome o = run("--transcribe-file " + wav() + " --model tiny-whisper --json --repeat 2");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(o.out.ends_with("\n"));
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
  const auto record = nlohmann::json::parse(o.out);
  EXPECT_EQ(record["model"], "tiny-whisper");
  EXPECT_EQ(record["requested_device"], "settings");
  EXPECT_TRUE(record["bound_backend"].is_string());
  EXPECT_DOUBLE_EQ(record["audio_secs"].get<double>(), 1.5);
  EXPECT_TRUE(record["load_ms"].is_number_unsigned());
  EXPECT_TRUE(record["text"].is_string());
  ASSERT_EQ(record["transcribe_ms"].size(), 2u);
  const uint64_t best =
      std::min(record["transcribe_ms"][0].get<uint64_t>(), record["transcribe_ms"][1].get<uint64_t>());
  EXPECT_EQ(record["best_ms"].get<uint64_t>(), best);
  if (best == 0) {
    EXPECT_EQ(record["rtf"].get<double>(), 0.0);
  } else {
    EXPECT_NEAR(record["rtf"].get<double>(), 1.5 / (static_cast<double>(best) / 1000.0), 1e-9);
  }
}

// A recording longer than one window tells on standard error how far its run is, window by
// window, up to its end; the result on standard output is unchanged.
TEST_F(HeadlessBinaryTest, LongAudioTellsItsProgress) {
  const fs::path long_wav = home_->root() / "long.wav";
  ASSERT_TRUE(whisper_test::write_wav16(long_wav.string(), whisper_test::test_audio(35.0)));
  const Outcome o =
      run("--transcribe-file " + shell_quoted(long_wav.string()) + " --model tiny-whisper --json");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(nlohmann::json::parse(o.out)["text"].is_string());
  expect_progress_ends_at(o.err, "0:35 of 0:35");
}

// A recording longer than the model's window (2 s here) is transcribed in pieces cut in its
// pauses, one after the other, and their texts are joined; progress runs to the recording's end.
TEST_F(HeadlessBinaryTest, ARecordingLongerThanTheModelsWindowIsTranscribedInPieces) {
  std::vector<float> audio;
  for (int word = 0; word < 4; ++word) {
    const std::vector<float> spoken = whisper_test::test_audio(1.2);
    audio.insert(audio.end(), spoken.begin(), spoken.end());
    if (word < 3) audio.insert(audio.end(), static_cast<size_t>(0.4 * 16000), 0.0f);
  }
  const fs::path long_wav = home_->root() / "words.wav";
  ASSERT_TRUE(whisper_test::write_wav16(long_wav.string(), audio));
  const Outcome o =
      run("--transcribe-file " + shell_quoted(long_wav.string()) + " --model tiny-moonshine-window --json");
  fs::remove(long_wav);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(nlohmann::json::parse(o.out)["text"],
            "the cat sat on a mat. the cat sat on a mat. the cat sat on a mat. the cat sat on a mat.");
  expect_progress_ends_at(o.err, "0:06 of 0:06");
}

// Streaming moonshine's window is what its position table holds (2 s here): a recording just
// over 250 ms per position (25 s) is split into pieces of that window before the run, none
// refused, and their texts joined.
TEST_F(HeadlessBinaryTest, StreamingMoonshinesWindowIsWhatItsPositionTableHolds) {
  std::vector<float> audio;
  while (audio.size() < 26 * 16000) {
    const std::vector<float> spoken = whisper_test::test_audio(1.2);
    audio.insert(audio.end(), spoken.begin(), spoken.end());
    audio.insert(audio.end(), static_cast<size_t>(0.4 * 16000), 0.0f);
  }
  const fs::path long_wav = home_->root() / "streaming-words.wav";
  ASSERT_TRUE(whisper_test::write_wav16(long_wav.string(), audio));
  const Outcome o = run("--transcribe-file " + shell_quoted(long_wav.string()) +
                        " --model tiny-moonshine-streaming-window --json");
  fs::remove(long_wav);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string said = "is longer than this model takes at once (2.0s); transcribing it in ";
  const size_t at = o.err.find(said);
  ASSERT_NE(at, std::string::npos) << o.err;
  const int pieces = std::stoi(o.err.substr(at + said.size()));
  EXPECT_GE(pieces, 13);
  EXPECT_EQ(o.err.find("The model refused"), std::string::npos) << o.err;
  std::string text = "the cat sat on a mat.";
  for (int piece = 1; piece < pieces; ++piece) text += " the cat sat on a mat.";
  EXPECT_EQ(nlohmann::json::parse(o.out)["text"], text);
}

TEST_F(HeadlessBinaryTest, TextResultHasTwoLines) {
  const Outcome o = run("--transcribe-file " + wav() + " --model tiny-whisper");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("model=tiny-whisper device=settings backend=")) << o.out;
  EXPECT_NE(o.out.find(" audio=1.50s load="), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\ntext: "), std::string::npos) << o.out;
}

// A crafted vocabulary whose words hold what a terminal acts on (a screen clear, an OSC title
// ended by BEL, a right-to-left override, a C1 CSI, a carriage return, a NUL): the printed text
// holds the words and none of the controls.
TEST_F(HeadlessBinaryTest, ACraftedVocabularyPrintsNoControlToTheTerminal) {
  using namespace std::string_literals;
  const std::vector<std::string> words = {"<unk>",
                                          "<s>",
                                          "</s>",
                                          "\xE2\x96\x81Hello\x1b[2J",
                                          "\xE2\x96\x81\x1b]0;owned\x07there",
                                          "\xE2\x96\x81\xE2\x80\xAE"
                                          "evil",
                                          "\xE2\x96\x81"
                                          "bell\x07\x08",
                                          "\xE2\x96\x81"
                                          "csi\xC2\x9B"
                                          "31m",
                                          "\xE2\x96\x81"
                                          "end\r\x7f",
                                          "\x1b[201~nul\0cut"s};
  moonshine_test::TinyMoonshine moonshine;
  moonshine.decoder = moonshine_test::Decoder::kChain;
  ASSERT_TRUE(moonshine_test::write_gguf(
      moonshine, (models() / "tiny-moonshine-hostile.gguf").string(),
      [&](speech_test::GgufFixture& g) { g.set_str_array("tokenizer.ggml.tokens", words); }));
  const Outcome o = run("--transcribe-file " + wav() + " --model tiny-moonshine-hostile");
  ASSERT_EQ(o.status, 0) << o.err;
  const size_t text_at = o.out.find("\ntext: ");
  ASSERT_NE(text_at, std::string::npos) << o.out;
  const std::string text = o.out.substr(text_at + 7);
  for (const char* word : {"Hello", "[2J", "]0;ownedthere", "evil", "bell", "csi31m", "end", "[201~nul"})
    EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
  for (size_t at = 0; at < o.out.size(); ++at) {
    const auto byte = static_cast<unsigned char>(o.out[at]);
    EXPECT_TRUE(byte >= 0x20 || byte == '\n') << "control byte " << int(byte) << " at " << at;
    EXPECT_NE(byte, 0x7F) << at;
  }
  EXPECT_EQ(o.out.find("\xC2\x9B"), std::string::npos) << "a C1 control";
  EXPECT_EQ(o.out.find("\xE2\x80\xAE"), std::string::npos) << "a right-to-left override";
}

// The size and modification time a capability record keeps of a file, or of a folder (the sum
// of its files' sizes).
std::pair<uint64_t, int64_t> stamp_of(const fs::path& path) {
  uint64_t size = 0;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path))
      if (entry.is_regular_file()) size += entry.file_size();
  } else {
    size = fs::file_size(path);
  }
  const auto modified = fs::last_write_time(path).time_since_epoch();
  return {size, std::chrono::duration_cast<std::chrono::nanoseconds>(modified).count()};
}

nlohmann::json capability_record(const fs::path& file, const std::vector<std::string>& languages,
                                 std::optional<std::pair<uint64_t, int64_t>> stamp = std::nullopt) {
  const auto [size, modified] = stamp ? *stamp : stamp_of(file);
  return {{"file", file.string()}, {"file_size", size},   {"modified_ns", modified},
          {"streaming", false},    {"translation", true}, {"language_detection", true},
          {"languages", languages}};
}

// model_capabilities.json may name any path: a record is used only for the model whose own file
// it names. Records naming a folder outside the models folder (with a model in it) and /usr
// change nothing, while a record naming the model's own file still gives its languages.
TEST(HeadlessCapabilityMemory, ARecordCountsOnlyForTheModelWhoseOwnFileItNames) {
  HeadlessHome home("parlen_capabilities_");
  const whisper_test::TinyWhisper m = whisper_test::smallest_english_whisper();
  ASSERT_TRUE(whisper_test::write_gguf(m, (home.models() / "tiny-whisper.gguf").string()));
  ASSERT_TRUE(whisper_test::write_gguf(m, (home.models() / "tiny-recalled.gguf").string()));
  ASSERT_TRUE(whisper_test::write_gguf(m, (home.models() / "tiny-system.gguf").string()));
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(whisper_test::write_gguf(m, (outside / "elsewhere.gguf").string()));
  const nlohmann::json memory = {
      {"tiny-whisper", capability_record(outside, {"xx"})},
      // Not walked here either: a made-up stamp.
      {"tiny-system", capability_record("/usr", {"yy"}, std::make_pair(uint64_t{1}, int64_t{1}))},
      {"tiny-recalled", capability_record(home.models() / "tiny-recalled.gguf", {"de"})},
  };
  std::ofstream(home.models().parent_path() / "model_capabilities.json") << memory.dump();

  const Outcome o = home.run(PARLEN_BINARY, "--list-models --json");
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<std::string, nlohmann::json> installed;
  for (const auto& model : nlohmann::json::parse(o.out))
    if (model["is_downloaded"] == true) installed[model["id"]] = model;
  EXPECT_EQ(installed.size(), 3u) << o.out;
  EXPECT_FALSE(installed.contains("elsewhere")) << "a model outside the models folder was listed";
  for (const char* id : {"tiny-whisper", "tiny-system"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(installed.contains(id)) << o.out;
    EXPECT_EQ(installed[id]["supported_languages"], nlohmann::json::array({"en"}));
    EXPECT_EQ(installed[id]["supports_translation"], false);
  }
  ASSERT_TRUE(installed.contains("tiny-recalled")) << o.out;
  EXPECT_EQ(installed["tiny-recalled"]["supported_languages"], nlohmann::json::array({"de"}));
}

TEST_F(HeadlessBinaryTest, TranscribesWithEachDroppedArchitecture) {
  for (const char* id : {"tiny-sensevoice", "tiny-gigaam", "tiny-medasr", "tiny-sortformer"}) {
    SCOPED_TRACE(id);
    const Outcome o = run("--transcribe-file " + wav() + " --model " + id + " --json");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto record = nlohmann::json::parse(o.out);
    EXPECT_EQ(record["model"], id);
    EXPECT_TRUE(record["text"].is_string());
  }
  for (const char* id : {"tiny-moonshine", "tiny-moonshine-streaming"}) {
    SCOPED_TRACE(id);
    const Outcome designed = run("--transcribe-file " + wav() + " --model " + id + " --json");
    ASSERT_EQ(designed.status, 0) << designed.err;
    EXPECT_EQ(nlohmann::json::parse(designed.out)["text"], "the cat sat on a mat.");
  }
  const Outcome listed = run("--list-models");
  EXPECT_NE(listed.out.find("✓  tiny-sensevoice"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("✓  tiny-moonshine"), std::string::npos) << listed.out;
}

// Words the model wrote before its cap are the result; standard error says they may end early.
TEST_F(HeadlessBinaryTest, TextCutAtTheModelsCapIsPrintedWithAWarning) {
  // Within the capped model's window of 3 x 250 ms, so that it is one run.
  const fs::path short_wav = home_->root() / "short.wav";
  ASSERT_TRUE(whisper_test::write_wav16(short_wav.string(), whisper_test::test_audio(0.5)));
  const Outcome o =
      run("--transcribe-file " + shell_quoted(short_wav.string()) + " --model tiny-moonshine-capped --json");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(nlohmann::json::parse(o.out)["text"], "the cat sat");
  EXPECT_NE(o.err.find("warning: The transcript may be cut short: the model stopped at its output limit "
                       "(run: output truncated: decode hit the context/generation cap before end-of-stream "
                       "(status 18))\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("error:"), std::string::npos) << o.err;
}

TEST_F(HeadlessBinaryTest, InputAndLoadFailuresHaveTheirStatus) {
  Outcome o = run("--transcribe-file " + shell_quoted((home_->root() / "none.wav").string()) +
                  " --model tiny-whisper");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("error: cannot open "), std::string::npos) << o.err;

  o = run("--transcribe-file " + wav());
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("error: no model selected (pass --model or pick one in the app)\n"), std::string::npos)
      << o.err;

  o = run("--transcribe-file " + wav() + " --model not-a-model");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("error: load_model('not-a-model') failed: Model not found: not-a-model\n"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(o.out.empty());

  o = run("--transcribe-file " + wav() + " --model tiny-whisper --device-index 999");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("No compute device with index 999 (see --list-devices)"), std::string::npos) << o.err;
}

// A file with two formats before its samples: 16-bit samples, then a second format that says
// 8-bit, which would read every byte as a sample (twice the length, noise). The header check
// and the reader agree: such a file is refused, whatever the second format says.
TEST_F(HeadlessBinaryTest, AFileWithTwoFormatsIsRefused) {
  std::string data;
  for (uint32_t i = 0; i < 16000; ++i) put_le(data, static_cast<uint16_t>((i / 20) % 2 ? 8000 : -8000), 2);
  std::string file = "RIFF";
  put_le(file, static_cast<uint32_t>(4 + 2 * 24 + 8 + data.size()), 4);
  file += "WAVE";
  for (uint16_t bits : {16, 8}) {
    file += "fmt ";
    put_le(file, 16, 4);
    put_fmt_fields(file, 1, 1, 16000, bits);
  }
  file += "data";
  put_le(file, static_cast<uint32_t>(data.size()), 4);
  file += data;
  const fs::path path = home_->root() / "two-formats.wav";
  std::ofstream(path, std::ios::binary) << file;
  const Outcome o = run("--transcribe-file " + shell_quoted(path.string()) + " --model tiny-whisper --json");
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_NE(o.err.find("more than one fmt chunk"), std::string::npos) << o.err;
  EXPECT_TRUE(o.out.empty()) << o.out;
}

// A writer that could not go back to fill in the data chunk's size leaves 0 or 0xFFFFFFFF
// there: the samples are read to the end of the file. A file with no samples is refused.
TEST_F(HeadlessBinaryTest, ADataChunkOfUnknownSizeIsReadToTheEndAndNoSamplesIsRefused) {
  struct Case {
    uint32_t declared;
    uint32_t frames;
    int status;
    std::string expected;  // in the text report, or on standard error
  };
  const Case cases[] = {
      {0, 24000, 0, " audio=1.50s load="},
      {0xFFFFFFFF, 24000, 0, " audio=1.50s load="},
      {0, 0, 2, "no samples"},
      {0xFFFFFFFF, 0, 2, "no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "declared " << c.declared << ", " << c.frames << " frames");
    std::string file = "RIFF";
    put_le(file, 0xFFFFFFFF, 4);
    file += "WAVEfmt ";
    put_le(file, 16, 4);
    put_fmt_fields(file, 1, 1, 16000, 16);
    file += "data";
    put_le(file, c.declared, 4);
    for (uint32_t i = 0; i < c.frames; ++i)
      put_le(file, static_cast<uint16_t>((i / 20) % 2 ? 8000 : -8000), 2);
    const fs::path path = home_->root() / "unknown-size.wav";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    const Outcome o = run("--transcribe-file " + shell_quoted(path.string()) + " --model tiny-whisper");
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    if (c.status == 0) {
      EXPECT_NE(o.out.find(c.expected), std::string::npos) << o.out;
    } else {
      EXPECT_NE(o.err.find("\nerror: failed to read " + path.string() + ": no samples\n"), std::string::npos)
          << o.err;
      EXPECT_TRUE(o.out.empty()) << o.out;
    }
  }
}

// A model in the folder that this user may not read: the load names the reason. Run as root,
// parlen runs without the capabilities that let root read any file, as an ordinary user does.
TEST_F(HeadlessBinaryTest, AnUnreadableModelSaysPermissionDenied) {
  const fs::path model = models() / "tiny-unreadable.gguf";
  fs::copy_file(models() / "tiny-whisper.gguf", model, fs::copy_options::overwrite_existing);
  fs::permissions(model, fs::perms::none);
  const std::string arguments = "--transcribe-file " + wav() + " --model tiny-unreadable";
  const Outcome o = ::geteuid() == 0
                        ? home_->run("/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search " +
                                                             shell_quoted(PARLEN_BINARY) + " " + arguments)
                        : run(arguments);
  fs::remove(model);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("tiny-unreadable.gguf: Permission denied"), std::string::npos) << o.err;
  EXPECT_TRUE(o.out.empty()) << o.out;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The data folder and the log hold what the user dictated: owner-only.
TEST_F(HeadlessBinaryTest, DataFolderAndLogAreOwnerOnly) {
  const fs::path data = home_->root() / "xdg" / "com.parlen.desktop";
  fs::permissions(data, fs::perms(0755));
  const Outcome o = run("--list-models");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(data / "logs" / "parlen.log"), 0600u);
}

TEST_F(HeadlessBinaryTest, ListsDevicesAndModels) {
  Outcome o = run("--list-devices");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Parlen Speech compute devices:\n  index=0 kind=")) << o.out;

  o = run("--list-models");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Available models (✓ = installed):\n")) << o.out;
  EXPECT_NE(o.out.find("✓  tiny-whisper"), std::string::npos) << o.out;

  o = run("--list-models --json");
  EXPECT_EQ(o.status, 0) << o.err;
  const auto list = nlohmann::json::parse(o.out);
  bool found = false;
  for (const auto& model : list) found = found || model["id"] == "tiny-whisper";
  EXPECT_TRUE(found);

  // With --list-devices first, the model list is not served.
  o = run("--list-devices --list-models");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.find("Available models"), std::string::npos) << o.out;
}

// A model file of the older format that is cut short keeps the manager's message and also
// shows the library's own reason on standard error, not only in the log file.
TEST_F(HeadlessBinaryTest, BrokenLegacyModelSaysWhyOnStandardError) {
  whisper_test::TinyWhisper m;
  m.d = 16;
  m.enc_layers = 1;
  m.dec_layers = 1;
  m.ffn = 32;
  m.multilingual = false;
  const fs::path whole = home_->root() / "whole.bin";
  ASSERT_TRUE(whisper_test::write_legacy_bin(m, whole.string()));
  const std::string bytes = slurp(whole);
  std::ofstream(models() / "cut-short.bin", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  const Outcome o = run("--transcribe-file " + wav() + " --model cut-short");
  fs::remove(models() / "cut-short.bin");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("error: load_model('cut-short') failed: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("gguf load error (status 4)"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("[ERROR][transcribe] whisper-bin: "), std::string::npos) << o.err;
}

}  // namespace
}  // namespace parlen::testing
