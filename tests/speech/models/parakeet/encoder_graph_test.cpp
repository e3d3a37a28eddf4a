// The encoder graph against the plain double-precision reference, for each kind of layer
// the family has: full and limited attention, chunked attention with causal subsampling,
// layer-norm convolution modules with biases and x-scaling, prompts, and F16 weights.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "speech/models/parakeet/encoder_graph.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/run.h"
#include "speech/models/parakeet/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/parakeet/encoder_reference.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"

namespace {

using parakeet_test::TinyParakeet;
using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;

// Feeds seeded random mel frames through the real encoder and compares every output value with the
// reference computed from the same loaded model. Each case is a small model plus its input length,
// language and allowed relative error, and one parameterised test runs them all with flash
// attention off. The remaining tests call the builders of the position table and the attention
// masks directly, check that unsupported shapes yield no graph, and pin the frame counts after
// subsampling.
struct EncoderCase {
  const char* name;
  TinyParakeet model;
  int frames;
  const char* language;
  double tolerance;
};

// Starts from the fixture's defaults, so each case states only the settings in which it differs.
TinyParakeet make(const std::function<void(TinyParakeet&)>& edit) {
  TinyParakeet m;
  edit(m);
  return m;
}

std::vector<EncoderCase> cases() {
  return {
      {"full_attention", {}, 70, nullptr, 5e-4},
      {"limited_attention", make([](TinyParakeet& m) { m.att_left = 3, m.att_right = 1; }), 70, nullptr,
       5e-4},
      {"chunked_causal", make([](TinyParakeet& m) {
         // A right context of 1 means chunks of two encoder frames, and a left context of 4 then
         // spans two earlier chunks.
         m.style = "chunked_limited";
         m.att_left = 4;
         m.att_right = 1;
       }),
       83, nullptr, 5e-4},
      {"layer_norm_bias_xscaling_causal_conv", make([](TinyParakeet& m) {
         m.layer_norm = true;
         m.use_bias = true;
         m.xscaling = true;
         // Two frames of left context and none on the right make the convolution causal.
         m.conv_left = 2;
         m.conv_right = 0;
         m.layers = 3;
       }),
       61, nullptr, 5e-4},
      {"prompted", make([](TinyParakeet& m) {
         // Three prompt slots but only two locales: "de" maps to index 2, not to its position 1 in
         // the list.
         m.prompts = 3;
         m.prompt_locales = {"en", "de"};
         m.prompt_indices = {0, 2};
       }),
       40, "de", 5e-4},
      {"f16_weights", make([](TinyParakeet& m) { m.matrix_type = GGML_TYPE_F16; }), 70, nullptr, 5e-2},
  };
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of EncoderCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const EncoderCase& c, std::ostream* os) {
  *os << c.name;
}

class ParakeetEncoderTest : public ::testing::TestWithParam<EncoderCase> {
 protected:
  // The reference has no reduced-precision attention path.
  static void SetUpTestSuite() { setenv("TRANSCRIBE_NO_FLASH", "1", 1); }
  // Keeps the setting from reaching suites that run later in the same process. A value set before
  // this suite started is not restored.
  static void TearDownTestSuite() { unsetenv("TRANSCRIBE_NO_FLASH"); }
};

// Loads the case's model, encodes the mel frames through the session, runs the reference on the
// same input and compares the two element by element.
TEST_P(ParakeetEncoderTest, MatchesTheReference) {
  const EncoderCase& c = GetParam();
  speech_test::TempDir dir;
  ASSERT_TRUE(parakeet_test::write_gguf(c.model, dir.file("m.gguf")));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &model), TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.flash_attn = TRANSCRIBE_FLASH_OFF;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);

  const auto& pm = *static_cast<const ParakeetModel*>(model);
  // The encoder is called below the audio frontend, so any values will do as mel input; the fixed
  // seed keeps runs repeatable.
  const std::vector<float> mel = speech_test::seeded_floats(static_cast<size_t>(c.frames) * c.model.mels, 11);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = c.language;
  int32_t T = 0, D = 0;
  auto& ps = *static_cast<ParakeetSession*>(session);
  // Sets T and D to the output's frame count and width; the values themselves are left in the
  // session's enc_host.
  ASSERT_EQ(transcribe::parakeet::parakeet_encode(ps, pm, &rp, mel.data(), c.frames, T, D), TRANSCRIBE_OK);
  // The reference takes the id from the model's own lookup, so the comparison covers how a prompt
  // is applied rather than which id a language gets.
  const int prompt = transcribe::parakeet::prompt_id_for_language(pm.hparams, c.language);
  const std::vector<double> ref = parakeet_test::reference_encoder(pm, mel, c.frames, prompt);
  // Must stop the test on a mismatch, since the loop below indexes enc_host by the reference's
  // size.
  ASSERT_EQ(static_cast<size_t>(T) * D, ref.size());
  EXPECT_EQ(T, transcribe::parakeet::subsample_thrice(c.frames, c.model.style == "chunked_limited"));
  // The tolerance is relative to the largest output: float32 sums against double ones.
  double worst = 0, largest = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    worst = std::max(worst, std::abs(ps.enc_host[i] - ref[i]));
    largest = std::max(largest, std::abs(ref[i]));
  }
  EXPECT_LT(worst / largest, c.tolerance) << "worst " << worst << " of " << largest;
  // The session goes first because it was created from the model.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

// The case name becomes the suffix of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParakeetEncoderTest, ::testing::ValuesIn(cases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(ParakeetEncoderInputsTest, PositionTableRunsFromTheCentreDown) {
  std::vector<float> table;
  // Width 4, three rows, first position 1. Each row holds a sine and cosine pair per frequency, so
  // row r starts at index 4 * r.
  transcribe::parakeet::fill_position_table(table, 4, 3, 1);
  // Row 0 is position 1, row 2 position -1; the second frequency is 1/100.
  EXPECT_FLOAT_EQ(table[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(table[1], std::cos(1.0f));
  EXPECT_NEAR(table[2], std::sin(0.01f), 1e-7);
  // Row 1 is position 0, where the sine is 0 and the cosine 1.
  EXPECT_FLOAT_EQ(table[4], 0.0f);
  EXPECT_FLOAT_EQ(table[5], 1.0f);
  EXPECT_FLOAT_EQ(table[8], std::sin(-1.0f));
}

TEST(ParakeetEncoderInputsTest, ChunkMaskOpensTheChunkAndItsLeftChunks) {
  std::vector<float> mask;
  transcribe::parakeet::fill_chunk_mask(mask, 50, 70, 13);  // chunk 14, five left chunks
  // Frame 30 lies in chunk 30 / 14 = 2, which covers frames 28 to 41. Five chunks further left
  // would start before frame 0, so every key from 0 to 41 is open; later chunks stay closed. Open
  // means 0 because the mask is added to the attention scores.
  const float* row = mask.data() + 30 * 50;
  for (int k = 0; k < 50; ++k) EXPECT_EQ(row[k] == 0.0f, k <= 41) << k;
}

TEST(ParakeetEncoderInputsTest, ChunkMaskWithoutRightContextIsOpen) {
  std::vector<float> mask;
  // A right context of -1 stands for no limit, and the left context of 4 then closes nothing
  // either.
  transcribe::parakeet::fill_chunk_mask(mask, 6, 4, -1);
  for (float v : mask) EXPECT_EQ(v, 0.0f);
}

TEST(ParakeetEncoderInputsTest, WindowMaskKeepsPaddedKeysOut) {
  std::vector<float> mask;
  // Six frames of which five are real, in chunks of two with one frame of context on each side.
  transcribe::parakeet::build_window_mask(mask, 6, 1, 2, 1, 5);
  const auto open = [&](int row, int key) { return mask[row * 6 + key] == 0.0f; };
  // Row 2 lies in the chunk [2, 3]: one left frame, the chunk and one right frame.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(open(2, k), k >= 1 && k <= 4) << k;
  // Row 4 lies in the chunk [4, 5]; key 5 is padding.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(open(4, k), k >= 3 && k <= 4) << k;
  // The padded row sees only itself, so that its softmax stays finite.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(open(5, k), k == 5) << k;
}

TEST(ParakeetEncoderGraphTest, RefusesUnsupportedGeometryWithoutAGraph) {
  transcribe::parakeet::ParakeetHparams hp;
  hp.subsampling_factor = 4;
  hp.num_mels = 80;
  // The weights are left default-constructed: a refusal has to come from the geometry alone.
  transcribe::parakeet::ParakeetWeights w;
  // With no_alloc true the context holds only tensor descriptions, no tensor data. The null buffer
  // lets ggml allocate its own 16 MiB, which ggml_free releases.
  ggml_init_params params{16u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  EXPECT_EQ(
      transcribe::parakeet::build_parakeet_encoder_graph(ctx, w, hp, 100, 0, "CPU", nullptr, 1, {}).graph,
      nullptr);
  hp.subsampling_factor = 8;
  // The factor is now supported, but 84 mel bands do not divide by 8.
  hp.num_mels = 84;
  EXPECT_EQ(
      transcribe::parakeet::build_parakeet_encoder_graph(ctx, w, hp, 100, 0, "CPU", nullptr, 1, {}).graph,
      nullptr);
  EXPECT_EQ(transcribe::parakeet::build_parakeet_encoder_graph(ctx, w, hp, 0, 0, "CPU", nullptr, 1, {}).graph,
            nullptr);
  ggml_free(ctx);
}

// Three halvings take 160 to 80, 40 and 20. Causal stages each yield one frame more than half: 160
// goes to 81, 41 and 21, and 128 to 65, 33 and 17.
TEST(ParakeetFrameArithmeticTest, SubsamplingByEight) {
  EXPECT_EQ(transcribe::parakeet::subsample_thrice(160, false), 20);
  EXPECT_EQ(transcribe::parakeet::subsample_thrice(160, true), 21);
  EXPECT_EQ(transcribe::parakeet::subsample_thrice(128, false), 16);
  EXPECT_EQ(transcribe::parakeet::subsample_thrice(128, true), 17);
}

}  // namespace
