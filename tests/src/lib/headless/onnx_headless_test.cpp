// Runs the real parlen executable in headless mode on the generated ONNX engine models, each
// copied into the models folder under its built-in model's folder name, as a download would
// leave it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/src/lib/headless/headless_home.h"
#include "tests/src/lib/headless/wav_test_files.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

// The build supplies the folder as a macro holding a string literal.
const fs::path kFixtures = PARLEN_ONNX_FIXTURES_DIR;

using Outcome = HeadlessOutcome;

// One engine run and its expected end. The model id and its folder may differ: gigaam-v3-e2e-ctc
// is read from giga-am-v3-int8, so both are spelled out.
struct EngineCase {
  const char* fixture;   // folder written by the fixture generator
  const char* model_id;  // the built-in model
  const char* folder;    // its folder in the models folder
  const char* expected;  // a line of standard output on success, of standard error on failure
  int status;
};

// Gives every case a home of its own, so a broken fixture cannot be picked up by the working case
// that uses the same model folder.
class OnnxHeadless : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    // fs::copy creates the target folder but not its parents, so the models folder has to exist by
    // now. A failed copy throws, which fails the test before anything is run.
    fs::copy(kFixtures / GetParam().fixture, home_.models() / GetParam().folder, fs::copy_options::recursive);
    // One second of 16 kHz mono 16-bit PCM: 16000 frames at 16000 per second.
    write_wav(home_.root() / "speech.wav", 16000, 1, 16, 1, 16000);
  }

  Outcome run(const std::string& arguments) { return home_.run(PARLEN_BINARY, arguments); }

  // A member rather than a local of the test, so that it exists before SetUp copies into it and is
  // removed after the test body ends.
  HeadlessHome home_{"parlen_onnx_headless_"};
};

// One body serves successes and failures; the expected status decides which stream is searched.
TEST_P(OnnxHeadless, TranscribesThroughTheModelsFolder) {
  const EngineCase& c = GetParam();
  const Outcome o = run("--transcribe-file " + shell_quoted((home_.root() / "speech.wav").string()) +
                        " --model " + c.model_id);
  EXPECT_EQ(o.status, c.status) << o.out << o.err;
  // A transcript is looked for on standard output and an error on standard error, so the right
  // text on the wrong stream still fails.
  const std::string& stream = c.status == 0 ? o.out : o.err;
  EXPECT_NE(stream.find(c.expected), std::string::npos) << "stdout: " << o.out << "\nstderr: " << o.err;
  // The backend line is asked for on success alone; it shows that the transcript came through the
  // ONNX backend and not another one.
  if (c.status == 0) {
    EXPECT_NE(o.out.find(" backend=onnx "), std::string::npos) << o.out;
  }
}

// The cases come in pairs: a working fixture, then one for the same model id and folder whose
// output is misshapen or absent, which must end in status 1 with that output named. The fixture
// folder names the test, since gtest allows just letters, digits and underscores there and wants
// unique names; model ids hold hyphens and occur twice.
INSTANTIATE_TEST_SUITE_P(
    Engines, OnnxHeadless,
    ::testing::Values(
        EngineCase{"gigaam", "gigaam-v3-e2e-ctc", "giga-am-v3-int8", "\ntext: привет мир\n", 0},
        EngineCase{
            "gigaam_misshapen", "gigaam-v3-e2e-ctc", "giga-am-v3-int8",
            "error: transcribe failed: GigaAM transcription failed: inference error: output log_probs has "
            "shape [12, 35], expected 3 dimensions\n",
            1},
        EngineCase{"sense_voice", "sense-voice-int8", "sense-voice-int8", "\ntext: auto itn I'm\n", 0},
        EngineCase{
            "sense_voice_misshapen", "sense-voice-int8", "sense-voice-int8",
            "error: transcribe failed: SenseVoice transcription failed: inference error: output logits has "
            "shape [9, 80], expected 3 dimensions\n",
            1},
        EngineCase{"moonshine", "moonshine-base", "moonshine-base", "\ntext: Hi thereHi\n", 0},
        EngineCase{
            "moonshine_no_logits", "moonshine-base", "moonshine-base",
            "error: transcribe failed: Moonshine transcription failed: inference error: Missing output: "
            "logits\n",
            1},
        EngineCase{"cohere", "cohere-int8", "cohere-int8", "\ntext: en hello€'s\n", 0},
        EngineCase{"cohere_no_cache_output", "cohere-int8", "cohere-int8",
                   "error: transcribe failed: Cohere transcription failed: inference error: Missing expected "
                   "output: "
                   "out_n_layer_self_v_cache\n",
                   1},
        EngineCase{"canary", "canary-180m-flash", "canary-180m-flash", "\ntext: en guten tag\n", 0},
        EngineCase{"canary_no_state_output", "canary-180m-flash", "canary-180m-flash",
                   "error: transcribe failed: Canary transcription failed: inference error: Missing "
                   "decoder_hidden_states output\n",
                   1},
        EngineCase{"parakeet", "parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-int8",
                   "\ntext: Hello, world's a\n", 0},  // the cleaner collapses the stutter
        EngineCase{
            "parakeet_no_state_output", "parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-int8",
            "error: transcribe failed: Parakeet transcription failed: inference error: Missing output: "
            "output_states_2\n",
            1},
        EngineCase{"moonshine_streaming", "moonshine-tiny-streaming-en", "moonshine-tiny-streaming-en",
                   "\ntext: many hello<> world\uFFFDx\n", 0},
        EngineCase{
            "moonshine_streaming_no_sample_len", "moonshine-tiny-streaming-en", "moonshine-tiny-streaming-en",
            "error: transcribe failed: Moonshine streaming transcription failed: inference error: Missing "
            "output: sample_len_out\n",
            1}),
    [](const ::testing::TestParamInfo<EngineCase>& instance) { return std::string(instance.param.fixture); });

}  // namespace
}  // namespace parlen::testing
