// The real parlen on a private desktop, dictating while what its model rests on changes: the
// model file cut short between two dictations (the second fails, its recording kept, the app
// goes on; a copy of the model put back is loaded for the third), a user whose language
// writes numbers with a decimal comma (the SenseVoice ONNX engine reads its float metadata), and
// a cancel while an ONNX model computes.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/audio_toolkit/audio/wav_reader.h"
#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/support/comma_decimal_locale.h"
#include "tests/support/process_cpu.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

using ModelOnDesktop = DictationOnDesktop;

const std::map<std::string, std::string> kQuiet = {{"OMP_WAIT_POLICY", "PASSIVE"},
                                                   {"PARLEN_DISABLE_UPDATER", "1"}};

// The settings of the fixture's user with `model` selected.
std::string settings_selecting(const std::string& model) {
  return R"({"settings":{"selected_model":")" + model +
         R"(","vad_enabled":false,"audio_feedback":false,"always_on_microphone":false,)"
         R"("lazy_stream_close":false,"onboarding_completed":true,"show_whats_new_on_update":false,)"
         R"("paste_method":"none"}})";
}

// Each recording holds the played speech, not silence.
void expect_recordings_of_speech(const fs::path& folder, size_t count) {
  std::vector<fs::path> recordings;
  for (const auto& entry : fs::directory_iterator(folder)) recordings.push_back(entry.path());
  ASSERT_EQ(recordings.size(), count);
  for (const fs::path& recording : recordings) {
    auto samples = read_wav_samples(recording);
    ASSERT_TRUE(samples.ok()) << samples.error();
    double energy = 0;
    for (float s : samples.value()) energy += double(s) * s;
    EXPECT_GT(energy / double(samples.value().size()), 1e-4) << recording;
  }
}

class ModelOnDesktopTest : public ModelOnDesktop {
 protected:
  // One toggled dictation of the speech, up to its history row (the `n`th of this run).
  void dictate(size_t n) {
    EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
    ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", n)) << log();
    EXPECT_EQ(play_speech(), 0);
    EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
    ASSERT_TRUE(wait_count("Saved history entry with id " + std::to_string(n), 1)) << log();
  }
  bool alive() const { return ::kill(parlen_, 0) == 0; }
};

TEST_F(ModelOnDesktopTest, AModelFileCutShortFailsOneDictationAndKeepsItsRecording) {
  write_settings(settings_selecting("tiny-whisper"), true);
  const fs::path model = data() / "models" / "tiny-whisper.gguf";
  const fs::path kept = session_.root() / "tiny-whisper.gguf";
  fs::copy_file(model, kept);
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", kQuiet);
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();

  ASSERT_NO_FATAL_FAILURE(dictate(1));
  EXPECT_FALSE(saved_text(1).empty()) << log();

  // The file cut to nothing under the loaded model: the next dictation reports it.
  fs::resize_file(model, 0);
  ASSERT_NO_FATAL_FAILURE(dictate(2));
  EXPECT_TRUE(alive());
  EXPECT_EQ(saved_text(2), "");
  EXPECT_EQ(count("Transcription failed: The model file changed on disk and could not be loaded again: "), 1u)
      << log();

  // The model copied back over it, as cp does: loaded again for the third.
  EXPECT_EQ(session_.run({"cp", kept.string(), model.string()}).first, 0);
  ASSERT_NO_FATAL_FAILURE(dictate(3));
  EXPECT_TRUE(alive());
  EXPECT_FALSE(saved_text(3).empty()) << log();
  expect_recordings_of_speech(data() / "recordings", 3);
}

// Under German, GTK's start would have the numbers read with a comma: the SenseVoice engine's
// CMVN metadata ("-1.5,...") then failed to parse and no dictation was transcribed.
// The model file moved away while Parlen runs, with the model unloaded after each dictation:
// that dictation fails; the file put back, the next one looks at the disk again and
// transcribes, without a rescan by the user.
TEST_F(ModelOnDesktopTest, AModelFilePutBackWorksForTheNextDictation) {
  std::string settings = settings_selecting("tiny-whisper");
  settings.insert(settings.rfind("}}"), R"(,"model_unload_timeout":"immediately")");
  write_settings(settings, true);
  const fs::path model = data() / "models" / "tiny-whisper.gguf";
  const fs::path aside = session_.root() / "tiny-whisper.gguf";
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", kQuiet);
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();

  fs::rename(model, aside);
  ASSERT_NO_FATAL_FAILURE(dictate(1));
  EXPECT_EQ(saved_text(1), "");
  fs::rename(aside, model);
  ASSERT_NO_FATAL_FAILURE(dictate(2));
  EXPECT_FALSE(saved_text(2).empty()) << log();
  EXPECT_TRUE(alive());
}

// No model yet; the user copies one into the models folder while Parlen runs: it is found
// without a rescan, chosen as the user has none, and the next dictation uses it.
TEST_F(ModelOnDesktopTest, AModelCopiedIntoTheFolderIsFoundAndUsed) {
  write_settings(settings_selecting(""), true);
  const fs::path model = data() / "models" / "tiny-whisper.gguf";
  const fs::path elsewhere = session_.root() / "tiny-whisper.gguf";
  fs::rename(model, elsewhere);
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", kQuiet);
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();

  fs::copy_file(elsewhere, model);
  EXPECT_TRUE(wait_until([&] {
    return read_file(data() / "settings_store.json").find(R"("selected_model": "tiny-whisper")") !=
           std::string::npos;
  })) << read_file(data() / "settings_store.json");
  ASSERT_NO_FATAL_FAILURE(dictate(1));
  EXPECT_FALSE(saved_text(1).empty()) << log();
}

TEST_F(ModelOnDesktopTest, ACommaDecimalLanguageReadsTheModelsNumbers) {
  const std::string& locales = parlen_test::CommaDecimalNumbers::locale_folder();
  if (locales.empty()) GTEST_SKIP() << "de_DE.UTF-8 cannot be built here (Debian's locales package)";
  fs::copy(fs::path(PARLEN_ONNX_FIXTURES_DIR) / "sense_voice", data() / "models" / "sense-voice-int8",
           fs::copy_options::recursive);
  write_settings(settings_selecting("sense-voice-int8"), true);
  std::map<std::string, std::string> env = kQuiet;
  env["LANG"] = "de_DE.UTF-8";
  env["LOCPATH"] = locales;
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", env);
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();

  ASSERT_NO_FATAL_FAILURE(dictate(1));
  EXPECT_NE(saved_text(1).find("I'm"), std::string::npos) << log();
  EXPECT_EQ(count("failed to parse floats"), 0u) << log();
  expect_recordings_of_speech(data() / "recordings", 1);
}

// `parlen --cancel` while an ONNX model computes (a run of seconds on every core): the run ends
// between two nodes of its graph, so the process spends a small part of what it had spent in the
// run before the dictation is over, and the dictation leaves no history row and no recording.
TEST_F(ModelOnDesktopTest, ACancelDuringAnOnnxRunStopsItsComputation) {
  fs::copy(fs::path(PARLEN_ONNX_FIXTURES_DIR) / "gigaam_heavy", data() / "models" / "giga-am-v3-int8",
           fs::copy_options::recursive);
  write_settings(settings_selecting("gigaam-v3-e2e-ctc"), true);
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", kQuiet);
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();

  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  EXPECT_EQ(play_speech(), 0);
  // The model loads while the recording runs; the run starts at the stop.
  ASSERT_TRUE(wait_count("Successfully loaded transcription model", 1)) << log();
  const double before_run = parlen_test::process_cpu_seconds(parlen_);
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--toggle-transcription"}).first, 0);
  // Inside the run: it has spent three seconds of CPU (a whole one spends about thirty).
  ASSERT_TRUE(wait_until([&] { return parlen_test::process_cpu_seconds(parlen_) - before_run >= 3.0; }))
      << log();
  ASSERT_EQ(count("Transcription completed"), 0u) << "the run ended before the cancel";
  // The second start returns once the running parlen has taken the cancel.
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, "--cancel"}).first, 0);
  const double at_cancel = parlen_test::process_cpu_seconds(parlen_);
  ASSERT_TRUE(wait_count("Transcription operation cancelled", 1)) << log();
  const double after_cancel = parlen_test::process_cpu_seconds(parlen_) - at_cancel;

  EXPECT_LT(after_cancel, (at_cancel - before_run) / 3) << "CPU seconds spent after the cancel";
  EXPECT_EQ(count("Transcription completed"), 0u) << log();
  EXPECT_TRUE(alive());
  EXPECT_EQ(query("SELECT COUNT(*) FROM transcription_history"), "0");
  // Nor a recording that no row would name (none under its temporary name either).
  EXPECT_TRUE(wait_until([&] {
    return !fs::exists(data() / "recordings") || fs::is_empty(data() / "recordings");
  })) << fs::directory_iterator(data() / "recordings")->path();
}

}  // namespace
}  // namespace parlen::testing
