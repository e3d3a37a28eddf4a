// Loading GigaAM files, the front-end, and the encoder graph against a double-precision
// reference of the same tiny network (encoder rows agree within 2e-3).
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/models/gigaam/loaded.h"
#include "tests/speech/models/gigaam/reference.h"

namespace {

using namespace speech_test::file_edits;

using gigaam_test::LoadedGigaam;
using gigaam_test::TinyGigaam;
using speech_test::GgufFixture;

// Runs the same checks on both heads: names, limits and timestamp kind must not depend on the
// head, while the weights held in memory must.
TEST(GigaamModelLoad, PropertiesOfBothHeads) {
  for (const bool ctc : {true, false}) {
    TinyGigaam m;
    m.ctc = ctc;
    LoadedGigaam loaded(m);
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    speech_test::expect_model_names(loaded.model, "gigaam", "gigaam-v3-e2e-rnnt");
    const transcribe_capabilities caps = speech_test::capabilities_of(loaded.model);
    EXPECT_EQ(caps.max_audio_ms, 25000u);
    EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(transcribe_model_supports(loaded.model, 3), 1);
    EXPECT_EQ(loaded.gm().hparams.head_is_ctc, ctc);
    // Only the weights of the head in use are filled: 16 channels by 6 classes for CTC, one LSTM
    // layer for RNN-T. The other head's container stays empty.
    EXPECT_EQ(loaded.gm().head.ctc_w.size(), ctc ? 16u * 6u : 0u);
    EXPECT_EQ(loaded.gm().head.lstm.size(), ctc ? 0u : 1u);
  }
}

// One change to an otherwise loadable file, with the status and log message it must lead to. The
// message is empty where loading succeeds. The ctc flag picks the head, which matters for keys and
// tensors that only one head writes, such as joint.pred.bias.
struct LoadCase {
  const char* name;
  bool ctc;
  speech_test::KeyEdit edit;
  transcribe_status status;
  const char* message;
};

class GigaamLoadCases : public ::testing::TestWithParam<LoadCase> {};

// The file is valid before the edit, so a refusal can be put down to that single change.
TEST_P(GigaamLoadCases, LoadsOrIsRefused) {
  const LoadCase& c = GetParam();
  TinyGigaam m;
  m.ctc = c.ctc;
  speech_test::expect_load_status([&](const std::string& p) { return gigaam_test::write_gguf(m, p, c.edit); },
                                  c.status, c.message);
}

// Each case breaks one rule of the loader: a supported kind, a range, two values that must agree,
// a required key, or a tensor's presence and shape. Removing stt.frontend.center is the exception
// and must still load. The last argument turns the case name into the test name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, GigaamLoadCases,
    ::testing::Values(
        LoadCase{"head_kind", true, set_str("stt.gigaam.head_kind", "tdt"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "gigaam: unsupported stt.gigaam.head_kind=tdt"},
        LoadCase{"zero_heads", true, set_u32("stt.gigaam.encoder.n_heads", 0), TRANSCRIBE_ERR_GGUF_LOAD,
                 "gigaam: stt.gigaam.encoder.n_heads = 0 out of range [1, 1024]"},
        LoadCase{"attention_model", true, set_str("stt.gigaam.encoder.self_attention_model", "rel_pos"),
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        LoadCase{"conv_norm", true, set_str("stt.gigaam.encoder.conv_norm_type", "batch_norm"),
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        LoadCase{"ctc_feat_in", true, set_u32("stt.gigaam.head.feat_in", 8), TRANSCRIBE_ERR_GGUF_LOAD,
                 "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
        LoadCase{"rnnt_vocab", false, set_u32("stt.gigaam.predictor.vocab", 5), TRANSCRIBE_ERR_GGUF_LOAD,
                 "gigaam: pred_vocab (5) != joint_n_classes (6)"},
        LoadCase{"center_optional", true, remove_key("stt.frontend.center"), TRANSCRIBE_OK, ""},
        LoadCase{"dither_required", true, remove_key("stt.frontend.dither"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "gigaam: required KV \"stt.frontend.dither\" missing or wrong type"},
        LoadCase{"even_conv_kernel", true, set_u32("stt.gigaam.encoder.conv_kernel", 4),
                 TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: encoder hparams invalid"},
        LoadCase{"window_longer_than_fft", true, set_u32("stt.frontend.win_length", 80),
                 TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: frontend dimensions invalid"},
        LoadCase{"feat_in_not_mels", true, set_u32("stt.gigaam.encoder.feat_in", 10),
                 TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: encoder.feat_in (10) != frontend.num_mels (8)"},
        LoadCase{"missing_tensor", false, remove_tensor("joint.pred.bias"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "gigaam: missing tensor \"joint.pred.bias\""},
        LoadCase{"wrong_shape", true,
                 [](GgufFixture& g) {
                   // Puts the kernel back with width 5 while conv_kernel still says 3, so the name
                   // is found and only the shape check can fail.
                   g.remove_tensor("enc.blocks.1.conv.depthwise.weight");
                   g.add_f32_tensor("enc.blocks.1.conv.depthwise.weight", {5, 1, 16});
                 },
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "gigaam: tensor \"enc.blocks.1.conv.depthwise.weight\" shape mismatch"}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(GigaamFrontend, FramesAndClamp) {
  LoadedGigaam loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const auto& fe = loaded.gm().frontend;
  std::vector<float> features;
  int frames = -1;
  const std::vector<float> silence(200, 0.0f);
  // One sample short of the 48-sample window gives no frame at all and is refused, whereas exactly
  // 48 samples give one frame.
  EXPECT_EQ(transcribe::gigaam::gigaam_frontend_compute(fe, silence.data(), 47, 1, features, frames),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(transcribe::gigaam::gigaam_frontend_compute(fe, silence.data(), 48, 1, features, frames),
            TRANSCRIBE_OK);
  EXPECT_EQ(frames, 1);
  ASSERT_EQ(transcribe::gigaam::gigaam_frontend_compute(fe, silence.data(), 200, 3, features, frames),
            TRANSCRIBE_OK);
  // Only whole windows count and nothing is padded: (200 - 48) / 16 + 1 = 10 frames, and the last
  // 8 samples are left unused.
  EXPECT_EQ(frames, (200 - 48) / 16 + 1);
  ASSERT_EQ(features.size(), 8u * static_cast<size_t>(frames));
  // Silence has zero energy, whose logarithm would be minus infinity. Clamping to 1e-9 first gives
  // about -20.72 in every band.
  for (float v : features) EXPECT_NEAR(v, std::log(1e-9), 1e-4);
}

TEST(GigaamFrontend, PowerSpectrumOfAToneMatchesADirectTransform) {
  LoadedGigaam loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const auto& fe = loaded.gm().frontend;
  // Exactly one window long, so there is a single frame and features[m] is band m. The two tones
  // fall near bins 3 and 11 of the 64-point transform.
  std::vector<float> tone(48);
  for (int i = 0; i < 48; ++i)
    tone[static_cast<size_t>(i)] = static_cast<float>(std::sin(0.3 * i) + 0.2 * std::cos(1.1 * i));
  std::vector<float> features;
  int frames = 0;
  ASSERT_EQ(transcribe::gigaam::gigaam_frontend_compute(fe, tone.data(), 48, 1, features, frames),
            TRANSCRIBE_OK);
  for (int m = 0; m < fe.num_mels; ++m) {
    double mel = 0.0;
    for (int k = 0; k < fe.n_bins; ++k) {
      double re = 0.0, im = 0.0;
      // The sum stops at win_length while the angle uses n_fft, which equals padding the 48
      // windowed samples with zeros to 64. Only power is compared, so the position of the padding
      // would not change the result.
      for (int j = 0; j < fe.win_length; ++j) {
        const double x = tone[static_cast<size_t>(j)] * fe.window[static_cast<size_t>(j)];
        re += x * std::cos(-2.0 * M_PI * j * k / fe.n_fft);
        im += x * std::sin(-2.0 * M_PI * j * k / fe.n_fft);
      }
      // The filterbank holds one row of n_bins weights per mel band, applied to power, not
      // magnitude.
      mel += fe.filterbank[static_cast<size_t>(m) * fe.n_bins + k] * (re * re + im * im);
    }
    // Clamping comes before the logarithm, in the same order as in the front-end.
    EXPECT_NEAR(features[static_cast<size_t>(m)], std::log(std::clamp(mel, 1e-9, 1e9)), 1e-3) << m;
  }
}

// The parameter is the number of encoder layers.
class GigaamGraph : public ::testing::TestWithParam<int> {};

TEST_P(GigaamGraph, EncoderMatchesTheReference) {
  TinyGigaam m;
  m.n_layers = GetParam();
  LoadedGigaam loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // 40 hops plus one window, 688 samples, give exactly 41 frames.
  std::vector<float> audio = speech_test::seeded_floats(16 * 40 + 48, 9);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  ASSERT_EQ(transcribe::gigaam::gigaam_run(loaded.session, audio.data(), static_cast<int32_t>(audio.size()),
                                           &params),
            TRANSCRIBE_OK);
  const auto& s = loaded.gs();
  const int frames = 41;
  ASSERT_EQ(s.features.size(), 8u * frames);
  // The reference starts from the features the session computed, so front-end rounding plays no
  // part and a difference points to the encoder alone.
  const auto want = gigaam_test::reference_encoder(loaded.gm(), s.features, frames);
  // Subsampling by 4 keeps the first frame and then every fourth: 41 frames leave 11 rows.
  ASSERT_EQ(want.size(), static_cast<size_t>((frames - 1) / 4 + 1));
  ASSERT_EQ(s.encoded.size(), want.size() * 16);
  // Encoded rows lie one after another with 16 channels each. ASSERT stops at the first mismatch,
  // and the printed row and channel show where the two diverge.
  for (size_t t = 0; t < want.size(); ++t)
    for (size_t c = 0; c < 16; ++c) ASSERT_NEAR(s.encoded[t * 16 + c], want[t][c], 2e-3) << t << "," << c;
}

// Depth 0 checks the subsampling without any block, 1 adds a single block, and 3 shows whether
// errors build up or layers get mixed up. The first depth to fail therefore narrows down the
// cause.
INSTANTIATE_TEST_SUITE_P(Depths, GigaamGraph, ::testing::Values(0, 1, 3));

}  // namespace
