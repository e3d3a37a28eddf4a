// The greedy decoders on heads designed to follow a chain of tokens (see the fixture), and
// the CTC collapse on a designed encoder output.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "speech/models/parakeet/decoder_weights.h"
#include "speech/models/parakeet/decoders.h"
#include "speech/models/parakeet/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"

namespace {

using namespace transcribe::parakeet;
using namespace parakeet_test;

// Checks the transducer decoders by loading a tiny generated model through the public C API and
// passing its decoder straight to the decode functions with a constant encoder output. Because the
// designed heads ignore that output, the fixture's chain and durations alone fix the expected
// emissions. The CTC and math tests load no model and work on values small enough to compute by
// hand. The wrapper here owns the loaded handle, so a decoder reference taken from it is valid
// only while the wrapper lives.
class Model {
 public:
  // Uses EXPECT because gtest's ASSERT macros return from the enclosing function and do not
  // compile in a constructor.
  explicit Model(const TinyParakeet& m) {
    speech_test::TempDir dir;
    EXPECT_TRUE(write_gguf(m, dir.file("m.gguf")));
    EXPECT_EQ(transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
  }
  ~Model() { transcribe_model_free(model_); }
  // The downcast holds because the file written above is a parakeet model, whose loaded object is
  // a ParakeetModel.
  const ParakeetDecoder& decoder() const { return static_cast<const ParakeetModel*>(model_)->decoder; }

 private:
  transcribe_model* model_ = nullptr;
};

struct Expected {
  int32_t token, frame, duration;
};

// A failed ASSERT leaves only this helper, not the calling test; here it keeps the loop from
// indexing past the end of got.
void expect_emissions(const std::vector<DecoderEmission>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].token, want[i].token) << i;
    EXPECT_EQ(got[i].frame, want[i].frame) << i;
    EXPECT_EQ(got[i].duration, want[i].duration) << i;
    // Expected carries no confidence, so only its range, above 0 and up to 1, is checked.
    EXPECT_GT(got[i].confidence, 0.0f);
    EXPECT_LE(got[i].confidence, 1.0f);
  }
}

// Tests with fewer than ten frames read a prefix of these 80 floats.
const std::vector<float> kEnc(10 * 8, 0.25f);  // ten frames of width 8; the designed heads ignore it

TEST(TdtDecoderTest, FollowsTheChainWithItsDurations) {
  TinyParakeet m;  // durations {0, 1, 2, 3, 4}
  // The start duration belongs to the first token: kThe on frame 0 moves the decoder to frame 2.
  // duration_after[kThe] then belongs to the token that follows kThe, and so on down the chain.
  m.start_duration = 2;
  m.duration_after[kThe] = 0;
  m.duration_after[kRe] = 3;
  Model model(m);
  std::vector<DecoderEmission> out;
  ASSERT_EQ(decode_tdt(model.decoder(), kEnc.data(), 10, 8, 1, out), TRANSCRIBE_OK);
  // The token after kThe has duration 0 and stays on frame 2.
  expect_emissions(out, {{kThe, 0, 2}, {kRe, 2, 0}, {kCat, 2, 3}});
}

TEST(TdtDecoderTest, BlankOfDurationZeroIsChargedToTheSymbolLimit) {
  TinyParakeet m;
  // After kCat the decoder stands on frame 3 and predicts blanks that do not advance it. They emit
  // nothing but count as symbols, so the per-frame limit moves it on and the call ends with OK.
  m.duration_after[kCat] = 0;  // the blanks after the chain have duration 0
  Model model(m);
  std::vector<DecoderEmission> out;
  ASSERT_EQ(decode_tdt(model.decoder(), kEnc.data(), 10, 8, 1, out), TRANSCRIBE_OK);
  expect_emissions(out, {{kThe, 0, 1}, {kRe, 1, 1}, {kCat, 2, 1}});
}

TEST(TdtDecoderTest, NoSymbolLimitAndBlankOfDurationZeroHitsTheCap) {
  TinyParakeet m;
  // Zero switches the per-frame limit off, so with blanks of duration 0 nothing advances the frame
  // and only the iteration cap ends the loop.
  m.max_symbols = 0;
  m.duration_after[kCat] = 0;
  Model model(m);
  speech_test::LogCapture log;
  std::vector<DecoderEmission> out;
  EXPECT_EQ(decode_tdt(model.decoder(), kEnc.data(), 10, 8, 1, out), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(log.contains("parakeet decoder: hit iteration cap (1184) — pathological logits or loop bug"));
  EXPECT_EQ(out.size(), 3u);  // what was emitted before stays
}

TEST(RnntDecoderTest, TenTokensOnOneFrameForceTheNextFrame) {
  TinyParakeet m;
  m.head = "rnnt";
  m.chain = {kThe, kRe, kThe};  // kThe and kRe follow each other for ever
  m.end_with_blank = false;
  Model model(m);
  std::vector<DecoderEmission> out;
  ASSERT_EQ(decode_rnnt(model.decoder(), kEnc.data(), 3, 8, 1, out), TRANSCRIBE_OK);
  // Three frames of ten tokens each. Index 9 is the last token on frame 0 and index 10 the first
  // on frame 1.
  ASSERT_EQ(out.size(), 30u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].token, i % 2 == 0 ? kThe : kRe) << i;
    EXPECT_EQ(out[i].frame, static_cast<int32_t>(i / 10)) << i;
    EXPECT_EQ(out[i].duration, 1);
  }
}

TEST(RnntDecoderTest, StreamingContinuesTheChainAcrossCalls) {
  TinyParakeet m;
  m.head = "rnnt";
  m.chain = {kThe, kRe, kThe};
  m.end_with_blank = false;
  Model model(m);
  // The reference: four frames decoded in one call, which the two streamed calls of two frames
  // must reproduce.
  std::vector<DecoderEmission> whole;
  ASSERT_EQ(decode_rnnt(model.decoder(), kEnc.data(), 4, 8, 1, whole), TRANSCRIBE_OK);
  ASSERT_EQ(whole.size(), 40u);

  LstmState carried;
  carried.h = {{1.0f, 2.0f}};  // of the wrong shape: the stream starts afresh
  // A leftover token passed in with the unusable state; the parts must still equal a decode begun
  // from nothing.
  int32_t last = kSat;
  std::vector<DecoderEmission> parts;
  ASSERT_EQ(decode_rnnt_stream(model.decoder(), kEnc.data(), 2, 8, carried, last, 0, 1, parts),
            TRANSCRIBE_OK);
  // The offset 2 makes the emitted frames count from the start of the stream. The same buffer
  // start can be passed again because its frames are all equal.
  ASSERT_EQ(decode_rnnt_stream(model.decoder(), kEnc.data(), 2, 8, carried, last, 2, 1, parts),
            TRANSCRIBE_OK);
  // Tokens alternate from kThe, so the fortieth, at index 39, is kRe.
  EXPECT_EQ(last, kRe);
  ASSERT_EQ(parts.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(parts[i].token, whole[i].token);
    EXPECT_EQ(parts[i].frame, whole[i].frame);
  }
}

TEST(RnntDecoderTest, StreamingNeedsAnRnntHead) {
  Model model(TinyParakeet{});
  speech_test::LogCapture log;
  LstmState state;
  int32_t last = -1;
  std::vector<DecoderEmission> out;
  EXPECT_EQ(decode_rnnt_stream(model.decoder(), kEnc.data(), 2, 8, state, last, 0, 1, out),
            TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(log.contains("streaming decode requires an RNN-T head"));
}

TEST(DecoderArgumentsTest, WrongWidthIsRefusedWithoutEmissions) {
  Model tdt(TinyParakeet{});
  speech_test::LogCapture log;
  std::vector<DecoderEmission> out;
  // Five frames of width 16 are also 80 floats, so the width is the only thing wrong with this
  // call.
  EXPECT_EQ(decode_tdt(tdt.decoder(), kEnc.data(), 5, 16, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("parakeet decoder: enc d_model mismatch (got 16, expected 8)"));
  EXPECT_EQ(decode_tdt(tdt.decoder(), nullptr, 5, 8, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(decode_tdt(tdt.decoder(), kEnc.data(), 0, 8, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(out.empty());
}

TEST(CtcDecoderTest, CollapsesRepeatsAndDropsBlanks) {
  ParakeetDecoder dec;
  dec.kind = ParakeetHeadKind::ctc;
  dec.d_enc = 2;
  dec.n_classes = 3;
  dec.blank = 2;
  // With these weights and biases a frame (5, 0) gives the logits 5, 0 and 1, so class 0 wins. A
  // frame (0, 0) gives 0, 0 and 1, so the bias makes the blank win.
  dec.ctc_w = {1, 0, 0, 1, 0, 0};
  dec.ctc_b = {0, 0, 1};
  // Frames whose argmaxes are a, a, blank, a.
  const std::vector<float> enc = {5, 0, 5, 0, 0, 0, 5, 0};
  std::vector<DecoderEmission> out;
  ASSERT_EQ(decode_ctc(dec, enc.data(), 4, 2, 1, out), TRANSCRIBE_OK);
  // Frames 0 and 1 merge into one emission placed on frame 0. The blank on frame 2 separates the
  // repeat, so the same token is emitted again on frame 3.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].token, 0);
  EXPECT_EQ(out[0].frame, 0);
  EXPECT_EQ(out[1].frame, 3);
  // CTC confidence is the softmax probability of the winning class, here about 148.4 / 152.1 =
  // 0.976.
  const double p = std::exp(5.0) / (std::exp(5.0) + 1.0 + std::exp(1.0));
  EXPECT_NEAR(out[0].confidence, p, 1e-5);
  speech_test::LogCapture log;
  // The same eight floats read as two frames of width 4, so the size fits and only the width
  // disagrees with the decoder.
  EXPECT_EQ(decode_ctc(dec, enc.data(), 2, 4, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("parakeet decoder (ctc): enc d_model mismatch (got 4, expected 2)"));
}

TEST(DecoderMathTest, EqualMaximaPickTheLowerIdAndConfidenceFollowsEntropy) {
  const float tie[] = {1, 3, 3, 2};
  EXPECT_EQ(argmax_first(tie, 4), 1);
  std::vector<float> scratch;
  // Equal logits have the largest possible entropy and give confidence 0; one dominant logit has
  // almost none and gives 1.
  const float flat[] = {0.5f, 0.5f, 0.5f, 0.5f};
  EXPECT_NEAR(token_confidence(flat, 4, scratch), 0.0f, 1e-6);
  const float sharp[] = {40.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_NEAR(token_confidence(sharp, 4, scratch), 1.0f, 1e-5);
  // A single class has a maximum entropy of zero, which leaves nothing to normalise by, so exactly
  // 1 is expected.
  EXPECT_EQ(token_confidence(sharp, 1, scratch), 1.0f);
}

}  // namespace
