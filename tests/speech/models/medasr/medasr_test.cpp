// MedASR: loading, batch-norm folding, the encoder graph against a double-precision
// reference (logits within 5e-3), CTC read-out along designed chains, single and batched runs.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/memory_refusal.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/models/medasr/medasr_fixture.h"
#include "tests/speech/models/medasr/reference.h"

namespace {

using namespace speech_test::file_edits;

using medasr_test::LoadedMedAsr;
using medasr_test::TinyMedAsr;
using speech_test::GgufFixture;
using transcribe::medasr::MedAsrHParams;

TEST(MedAsrModelLoad, PropertiesAndFrameArithmetic) {
  LoadedMedAsr loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  speech_test::expect_model_names(loaded.model, "medasr", "medasr");
  const MedAsrHParams& hp = loaded.mm().hparams;
  EXPECT_EQ(transcribe::medasr::medasr_frame_ms(hp), 4);  // hop 16 at 16 kHz, times 4
  const transcribe_capabilities caps = speech_test::capabilities_of(loaded.model);
  // The limit is the position range times the frame duration: 64 encoder frames of 4 ms are 256
  // ms.
  EXPECT_EQ(caps.max_audio_ms, 4u * 64u);
  EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  // Copying keeps the 16 kHz sample rate while the sizes below change. A hop of 160 is 10 ms,
  // times 4 gives 40 ms per encoder frame, and 4096 of those make 163840 ms.
  MedAsrHParams real = hp;
  real.hop_length = 160;
  real.max_pos_emb = 4096;
  real.sub_kernel = 3;
  EXPECT_EQ(transcribe::medasr::medasr_frame_ms(real), 40);
  EXPECT_EQ(transcribe::medasr::medasr_max_audio_ms(real), 163840);
  // Each unpadded convolution of kernel 3 and stride 2 turns n frames into (n - 3) / 2 + 1,
  // rounded down: 100 becomes 49, then 24.
  EXPECT_EQ(transcribe::medasr::medasr_encoder_frames(real, 100), 24);
  // Six frames become 2 after the first convolution, fewer than the second kernel needs, so the
  // result is 0 and not a negative count.
  EXPECT_EQ(transcribe::medasr::medasr_encoder_frames(real, 6), 0);
}

TEST(MedAsrModelLoad, FoldsBatchNorm) {
  std::vector<transcribe::medasr::RawBatchNorm> raw;
  MedAsrHParams hp;
  hp.n_layers = 1;
  hp.hidden = 2;
  std::vector<std::vector<float>> scale, shift;
  speech_test::LogCapture log;
  // An empty catalog for a model with one layer must be refused with a message, before any layer's
  // values are looked up.
  EXPECT_EQ(transcribe::medasr::fuse_batch_norm(hp, raw, scale, shift), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.contains("medasr fuse_batch_norm: raw BN catalog size 0 != n_layers 1"));
  // A running variance of 0 with weight 1 scales by 1/sqrt(1e-5).
  LoadedMedAsr loaded(TinyMedAsr{}, [](GgufFixture& g) {
    // The written tensor is removed first so that its name occurs once in the file. The
    // replacement's 16 values must match the fixture's default `hidden`.
    g.remove_tensor("enc.blocks.0.conv_bn.running_var");
    g.add_f32_tensor_values("enc.blocks.0.conv_bn.running_var", {16}, std::vector<float>(16, 0.0f));
    g.remove_tensor("enc.blocks.0.conv_bn.weight");
    g.add_f32_tensor_values("enc.blocks.0.conv_bn.weight", {16}, std::vector<float>(16, 1.0f));
  });
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // The folded scale is weight / sqrt(variance + epsilon). With a variance of 0 only the epsilon
  // keeps the division finite: 1 / sqrt(0.00001) is about 316.228. All channels got the same
  // values, so one stands for the rest.
  EXPECT_NEAR(loaded.mm().bn_scale[0][3], 316.228f, 1e-2);
}

// One change to an otherwise valid file, with the load status and log message it should lead to.
// The message is empty for the case that loads.
struct LoadCase {
  const char* name;
  speech_test::KeyEdit edit;
  transcribe_status status;
  const char* message;
};

class MedAsrLoadCases : public ::testing::TestWithParam<LoadCase> {};

// Every case starts from the default tiny model, so a refusal can be put down to its single edit.
TEST_P(MedAsrLoadCases, LoadsOrIsRefused) {
  const LoadCase& c = GetParam();
  speech_test::expect_load_status(
      [&](const std::string& p) { return medasr_test::write_gguf(TinyMedAsr{}, p, c.edit); }, c.status,
      c.message);
}

// The values are picked to break one rule each: 16 is not divisible by 3 heads, and 10 encoder mel
// bins disagree with the frontend's 8. The missing batch-norm tensor belongs to the second block,
// so checking the first alone is not enough. NaN compares false with both bounds, so a plain
// "below or above" test would let it pass. The case names become test names, which may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, MedAsrLoadCases,
    ::testing::Values(
        LoadCase{"three_sub_layers", set_u32("stt.medasr.encoder.sub_n_layers", 3), TRANSCRIBE_ERR_GGUF_LOAD,
                 "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs "
                 "implemented"},
        LoadCase{"stride_four", set_u32("stt.medasr.encoder.sub_stride", 4), TRANSCRIBE_ERR_GGUF_LOAD,
                 "medasr: unsupported subsampling shape (n_layers=2, stride=4)"},
        LoadCase{"rope_type", set_str("stt.medasr.encoder.rope_type", "yarn"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "medasr: unsupported rope_type=yarn (expected default)"},
        LoadCase{"heads_do_not_divide", set_u32("stt.medasr.encoder.n_heads", 3), TRANSCRIBE_ERR_GGUF_LOAD,
                 "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=3)"},
        LoadCase{"mel_bins_differ", set_u32("stt.medasr.encoder.num_mel_bins", 10), TRANSCRIBE_ERR_GGUF_LOAD,
                 "medasr: encoder num_mel_bins (10) != frontend num_mels (8)"},
        LoadCase{"missing_key", remove_key("stt.medasr.ctc.blank_id"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "medasr: required KV \"stt.medasr.ctc.blank_id\" missing or wrong type"},
        LoadCase{"missing_bn", remove_tensor("enc.blocks.1.conv_bn.running_mean"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "medasr: missing tensor \"enc.blocks.1.conv_bn.running_mean\""},
        LoadCase{"head_dim_ignored", set_u32("stt.medasr.encoder.head_dim", 64), TRANSCRIBE_OK, ""},
        LoadCase{"nan_norm_epsilon", set_f32("stt.medasr.encoder.layer_norm_eps", std::nanf("")),
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "medasr: stt.medasr.encoder.layer_norm_eps = nan out of range [1e-12, 1]"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// `best` lists the winning class of each frame. `ids` and `frames` are the expected result and run
// in parallel: `frames[i]` is the frame at which `ids[i]` starts.
struct CtcCase {
  const char* name;
  std::vector<int> best;
  int blank;
  std::vector<int32_t> ids;
  std::vector<int32_t> frames;
};

class MedAsrCtc : public ::testing::TestWithParam<CtcCase> {};

TEST_P(MedAsrCtc, FollowsTheChain) {
  const CtcCase& c = GetParam();
  std::vector<float> logits(c.best.size() * 8, 0.0f);
  // One class per frame scores 1 against 0 for the others, so the best class is never a tie.
  for (size_t t = 0; t < c.best.size(); ++t) logits[t * 8 + static_cast<size_t>(c.best[t])] = 1.0f;
  const auto e =
      transcribe::medasr::medasr_ctc_decode(logits.data(), 8, static_cast<int32_t>(c.best.size()), c.blank);
  EXPECT_EQ(e.ids, c.ids);
  EXPECT_EQ(e.frames, c.frames);
}

// In "blank_splits" the two leading 5s merge into one token at frame 0, and the blank 7 lets the 5
// at frame 3 count anew. In "control_ids_dropped" class 2 is not emitted, yet it still separates
// the 7s, which start at frames 1 and 4. In "blank_zero" both the blank and the dropped class 3
// split the run of 4s, giving three tokens.
INSTANTIATE_TEST_SUITE_P(Chains, MedAsrCtc,
                         ::testing::Values(CtcCase{"blank_splits", {5, 5, 7, 5}, 7, {5, 5}, {0, 3}},
                                           CtcCase{"control_ids_dropped", {2, 7, 7, 2, 7}, 0, {7, 7}, {1, 4}},
                                           CtcCase{"blank_zero", {4, 0, 4, 3, 4}, 0, {4, 4, 4}, {0, 2, 4}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(MedAsrGraph, LogitsMatchTheReference) {
  // Zero layers check the subsampling and the CTC head alone, so a failure only at 2 layers points
  // to the encoder blocks.
  for (const int layers : {0, 2}) {
    TinyMedAsr m;
    m.n_layers = layers;
    LoadedMedAsr loaded(m);
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    // One full window plus 40 hops gives 41 mel frames, which the two convolutions reduce to 20
    // and then 9 encoder frames.
    const std::vector<float> audio = speech_test::seeded_floats(48 + 16 * 40, 12);
    ASSERT_EQ(transcribe::medasr::medasr_run(loaded.session, audio.data(), static_cast<int32_t>(audio.size()),
                                             nullptr),
              TRANSCRIBE_OK);
    const auto& s = loaded.ms();
    // The features are stored as 8 mel bins per frame, the fixture's default.
    const int frames = static_cast<int>(s.features.size() / 8);
    // The reference starts from the features the session computed, so differences in the mel
    // frontend cannot hide or cause a mismatch in the encoder.
    const auto want = medasr_test::reference_logits(loaded.mm(), s.features, frames);
    ASSERT_EQ(want.size(),
              static_cast<size_t>(transcribe::medasr::medasr_encoder_frames(loaded.mm().hparams, frames)));
    ASSERT_EQ(s.logits.size(), want.size() * 8);
    for (size_t t = 0; t < want.size(); ++t)
      for (size_t k = 0; k < 8; ++k)
        ASSERT_NEAR(s.logits[t * 8 + k], want[t][k], 5e-3) << layers << ":" << t << "," << k;
  }
}

TEST(MedAsrRun, TokensAndTexts) {
  LoadedMedAsr loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  auto& s = loaded.ms();
  // Logits made by hand go straight to the decoding step, so the expected tokens do not depend on
  // the random weights.
  std::vector<float> logits(26 * 8, 0.0f);
  for (int t = 0; t < 26; ++t) logits[static_cast<size_t>(t) * 8] = 1.0f;  // blank
  // A score of 2 beats the blank's 1 in three frames. Frames 4 and 5 are neighbours but hold
  // different classes, so both are kept; frame 25 is the last one and must not be lost at the end
  // of the loop.
  logits[4 * 8 + 4] = 2.0f;                                                // "▁x"
  logits[5 * 8 + 5] = 2.0f;                                                // "y"
  logits[25 * 8 + 6] = 2.0f;                                               // "▁z"
  ASSERT_EQ(transcribe::medasr::medasr_decode_utterance(s, loaded.mm(), logits.data(), 26), TRANSCRIBE_OK);
  // The word-start mark turns into a space. The raw text keeps the leading one, while the final
  // text has it trimmed.
  EXPECT_EQ(s.raw_text, " xy z");
  EXPECT_EQ(s.text, "xy z");
  ASSERT_EQ(s.tokens.size(), 3u);
  EXPECT_EQ(s.tokens[2].t0_ms, 1000);
  EXPECT_EQ(s.tokens[2].t1_ms, 1040);
}

TEST(MedAsrRun, ChecksInputAndWarnsBeyondTheRopeRange) {
  LoadedMedAsr loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // 40 samples are fewer than the 48 of one window and the frontend does not pad, so no mel frame
  // can be formed. The test asks only that the run fails, not for a particular status.
  const std::vector<float> few(40, 0.1f);
  EXPECT_EQ(transcribe::medasr::medasr_run(loaded.session, nullptr, 40, nullptr),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::medasr::medasr_run(nullptr, few.data(), 40, nullptr),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_NE(transcribe::medasr::medasr_run(loaded.session, few.data(), 40, nullptr), TRANSCRIBE_OK);
  // Capturing starts after the failing calls, so the warning found below belongs to the long clip.
  speech_test::LogCapture log;
  // 65 encoder frames need 4 * 64 + 7 = 263 mel frames.
  const std::vector<float> longer = speech_test::seeded_floats(48 + 16 * 262, 3);
  // Going past the trained range only lowers quality, so the run must finish with a warning and
  // not be refused.
  EXPECT_EQ(transcribe::medasr::medasr_run(loaded.session, longer.data(), static_cast<int32_t>(longer.size()),
                                           nullptr),
            TRANSCRIBE_OK);
  EXPECT_TRUE(log.contains(
      "medasr run: audio is 0.3 s (65 encoder frames), beyond the 64-frame RoPE range this model "
      "was trained on; transcription may be degraded past this point. See "
      "transcribe_capabilities.max_audio_ms.",
      TRANSCRIBE_LOG_WARN));
}

// The encoder's attention grows with the square of the recording: a recording whose graph
// exceeds what the machine can hold (here lowered to 24 MiB) is refused before the scheduler
// allocates anything, while a piece of it still runs under the same bound.
TEST(MedAsrRun, ARecordingBeyondTheMemoryBoundIsRefusedBeforeAllocation) {
  LoadedMedAsr loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // The bound is 24 MiB. The long clip lasts 300 s and the short one 10 s; with 30 times the
  // frames, the attention scores alone take about 900 times the space.
  speech_test::expect_refused_beyond_bound(loaded.session, transcribe::medasr::medasr_run, "medasr run", 24,
                                           speech_test::seeded_floats(300 * 16000, 5),
                                           speech_test::seeded_floats(10 * 16000, 5));
}

TEST(MedAsrBatch, SameResultsAsOneByOneAndFallback) {
  LoadedMedAsr loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // One group has equal lengths and the other has mixed ones. 500, 900 and 700 samples give 6, 12
  // and 9 encoder frames, so padding or a mix-up between clips would show in the texts.
  for (const std::vector<int>& sizes : {std::vector<int>{700, 700}, std::vector<int>{500, 900, 700}}) {
    std::vector<std::vector<float>> clips;
    std::vector<std::string> texts;
    std::vector<std::vector<int64_t>> starts;
    bool any = false;
    for (size_t i = 0; i < sizes.size(); ++i) {
      clips.push_back(
          speech_test::seeded_floats(static_cast<size_t>(sizes[i]), 70 + static_cast<uint32_t>(i)));
      // Each clip first runs alone. Its text and token starts are copied at once, because the next
      // run replaces the session's results.
      ASSERT_EQ(transcribe_run(loaded.session, clips.back().data(), sizes[i], nullptr), TRANSCRIBE_OK);
      texts.push_back(transcribe_full_text(loaded.session));
      starts.emplace_back();
      for (const auto& t : loaded.ms().tokens) starts.back().push_back(t.t0_ms);
      any = any || !loaded.ms().tokens.empty();
    }
    // Were every clip to decode to nothing, the batch would match without proving anything.
    ASSERT_TRUE(any) << "the comparison needs decoded tokens";
    std::vector<const float*> pointers;
    for (const auto& c : clips) pointers.push_back(c.data());
    // The model's batch function is called directly, so the results of the previous group are
    // cleared here to keep the count below exact.
    loaded.session->batch_results.clear();
    ASSERT_EQ(transcribe::medasr::medasr_run_batch(loaded.session, pointers.data(), sizes.data(),
                                                   static_cast<int32_t>(sizes.size()), nullptr),
              TRANSCRIBE_OK);
    const auto& r = loaded.session->batch_results;
    ASSERT_EQ(r.size(), sizes.size());
    // Results must come back in the order of the input clips, whatever their lengths.
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(r[i].status, TRANSCRIBE_OK);
      EXPECT_EQ(r[i].text, texts[i]) << i;
      std::vector<int64_t> s;
      for (const auto& t : r[i].tokens) s.push_back(t.t0_ms);
      EXPECT_EQ(s, starts[i]) << i;
    }
  }
  const std::vector<float> a = speech_test::seeded_floats(700, 5);
  const float* pointers[3] = {a.data(), a.data(), a.data()};
  // The clip in the middle has no samples. The batch call as a whole still succeeds, and the
  // failure is recorded in that clip's own status.
  const int32_t counts[3] = {700, 0, 700};
  loaded.session->batch_results.clear();
  ASSERT_EQ(transcribe::medasr::medasr_run_batch(loaded.session, pointers, counts, 3, nullptr),
            TRANSCRIBE_OK);
  ASSERT_EQ(loaded.session->batch_results.size(), 3u);
  EXPECT_EQ(loaded.session->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The outer clips hold the same audio, so equal texts show that the failed one between them
  // neither shifted nor disturbed the results.
  EXPECT_EQ(loaded.session->batch_results[0].text, loaded.session->batch_results[2].text);
}

}  // namespace
