// Granite NAR runs end to end on tiny files: a forced CTC hypothesis through a designed
// decoder that keeps or corrects each slot, silence and all-blank hypotheses giving an
// empty text, the run agreeing with its own CTC logits, the context limit, the core's
// request checks and bad inputs ending runs with their statuses and messages.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "speech/models/granite_nar/decoding.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/granite_nar/loaded.h"
#include "tests/speech/models/granite_nar/reference.h"

namespace {

using namespace granite_nar_test;
namespace nar = transcribe::granite_nar;

// `forced_class` counts CTC classes, where 0 is the blank, so callers pass a decoder id plus one;
// passing plain 0 forces a hypothesis made of blanks alone.
TinyGraniteNar designed(int32_t forced_class) {
  TinyGraniteNar m;
  m.designed_decoder = true;
  m.forced_bpe_class = forced_class;
  return m;
}

// The same class is forced throughout the clip, so its repeats have to collapse into a single "
// sat". The leading space belongs to the token and must survive in the text, the raw text and the
// segment alike.
TEST(GraniteNarRun, KeepsTheHypothesisThroughTheDecoder) {
  Loaded r(designed(kSat + 1));  // blank 0: class c is decoder id c - 1
  const std::vector<float> audio = test_audio(1.5);
  ASSERT_EQ(r.run(audio), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), " sat");
  EXPECT_EQ(std::string(transcribe_raw_text(r.session_handle())), " sat");
  ASSERT_EQ(r.session().segments.size(), 1u);
  EXPECT_EQ(r.session().segments[0].text, " sat");
  EXPECT_EQ(r.session().segments[0].t0_ms, 0);
  // Without timestamps the one segment spans the whole clip, so its end is the audio length: 1.5 s
  // gives 1500 ms.
  EXPECT_EQ(r.session().segments[0].t1_ms, 1500);
  EXPECT_EQ(transcribe_returned_timestamp_kind(r.session_handle()), TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_TRUE(r.session().tokens.empty());
  EXPECT_TRUE(r.session().words.empty());
  // 1.5 s at hop 80 is 301 mel frames, 150 stacked rows, 38 windows of 2 tokens, cut to 150 / 2.
  EXPECT_EQ(r.session().n_frames, 150);
  EXPECT_EQ(r.session().n_audio, 75);
}

TEST(GraniteNarRun, TheDecoderCorrectsASlot) {
  TinyGraniteNar m = designed(kSat + 1);
  // The CTC hypothesis is still kSat; pairing the two embeddings makes the decoder answer kCat.
  // The expected " cat" shows that the text is read from the decoder's output and not copied from
  // the hypothesis.
  m.same_embedding = {{kCat, kSat}};
  Loaded r(m);
  ASSERT_EQ(r.run(test_audio(0.5)), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), " cat");
}

TEST(GraniteNarRun, NoHypothesisGivesAnEmptyText) {
  TinyGraniteNar silent = designed(-1);
  silent.all_blank_chars = true;
  // Two separate routes lead to no hypothesis: forcing the blank BPE class, and making the
  // character output all blank. Both must count as a successful run, with a valid session and one
  // segment that covers the clip but holds no text.
  for (const TinyGraniteNar& m : {designed(0), silent}) {
    Loaded r(m);
    ASSERT_EQ(r.run(test_audio(1.0)), TRANSCRIBE_OK);
    EXPECT_EQ(r.text(), "");
    ASSERT_EQ(r.session().segments.size(), 1u);
    EXPECT_EQ(r.session().segments[0].t1_ms, 1000);
    EXPECT_TRUE(r.session().valid);
  }
}

TEST(GraniteNarRun, AgreesWithItsOwnCtcLogits) {
  Loaded r(designed(-1));
  const std::vector<float> audio = test_audio(2.0, 7);
  ASSERT_EQ(r.run(audio), TRANSCRIBE_OK);
  const nar::GraniteNarSession& s = r.session();
  const nar::GraniteNarHParams& hp = r.model().hparams;
  // The importance from the character logits the session kept.
  std::vector<float> importance;
  // Importance is one minus the softmax probability of class 0, the blank, so frames that likely
  // carry a character weigh more. With two classes of equal logits, each exponential is 1, the sum
  // is 2 and the importance is 0.5.
  for (int32_t t = 0; t < s.n_frames; ++t) {
    std::vector<double> p(s.ctc_logits.begin() + t * hp.enc_output_dim,
                          s.ctc_logits.begin() + (t + 1) * hp.enc_output_dim);
    double hi = p[0], sum = 0.0;
    for (double v : p) hi = std::max(hi, v);
    // Subtracting the maximum keeps every exponent at or below zero, so nothing overflows. The
    // exponentials are written back into `p`, which is why `p[0]` below is no longer a logit.
    for (double& v : p) sum += (v = std::exp(v - hi));
    importance.push_back(static_cast<float>(1.0 - p[0] / sum));
  }
  std::vector<int32_t> ids;
  nar::bpe_ctc_decode(importance, s.bpe_logits.data(), hp.bpe_output_dim, s.n_frames, hp.bpe_pool_window, 0,
                      ids);
  // An empty hypothesis would decode to an empty text and could make the comparison below pass
  // without testing anything.
  ASSERT_FALSE(ids.empty());
  std::vector<int32_t> kept;
  // The end token can appear among the hypothesis ids but is not part of the transcript, so it is
  // dropped before detokenizing.
  for (int32_t id : ids)
    if (id != kEos) kept.push_back(id);
  EXPECT_EQ(r.text(), r.model().tokenizer.decode(kept.data(), static_cast<int32_t>(kept.size())));
  // The kept audio embeddings are the projector's, entering the decoder unscaled (within the
  // projector's tolerance: the CPU backend's GELU is tabulated in half precision).
  const Rows want = reference_projector(r.model(), s.encoder_layers, s.n_frames);
  std::vector<float> got = s.audio_embd;
  // The session holds the embeddings divided by `embedding_multiplier`; multiplying restores the
  // projector's scale before comparing.
  for (float& v : got) v *= hp.embedding_multiplier;
  // The reference yields rows for whole windows while the session keeps only those backed by
  // frames, so the reference is cut to the session's length. At 150 frames that would be 76 rows
  // against 75.
  EXPECT_LT(relative_error(got, Rows(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(got.size()))),
            1e-3);
}

TEST(GraniteNarRun, RefusesAudioBeyondTheContext) {
  // 1 s: 100 stacked rows give 50 audio tokens; one hypothesis token gives 8 slots.
  {
    // The second argument sets the context length. 50 + 8 = 58 tokens do not fit in 57, so the run
    // must stop and leave the session marked invalid.
    Loaded r(designed(kThe + 1), 57);
    speech_test::LogCapture log;
    EXPECT_EQ(r.run(test_audio(1.0)), TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains(
        "granite_nar run: input too long \xE2\x80\x94 50 audio + 8 text tokens exceed the 57-token "
        "context. Shorten audio or see transcribe_capabilities.max_audio_ms.",
        TRANSCRIBE_LOG_ERROR));
    EXPECT_FALSE(r.session().valid);
  }
  // Exactly 58 tokens fill a context of 58, which is still allowed: the limit is inclusive.
  Loaded r(designed(kThe + 1), 58);
  ASSERT_EQ(r.run(test_audio(1.0)), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), " the");
}

TEST(GraniteNarRun, TheCoreChecksTheRequest) {
  Loaded r(designed(kThe + 1));
  const std::vector<float> audio = test_audio(0.5);
  struct Case {
    const char* name;
    void (*edit)(transcribe_run_params&);
    transcribe_status status;
  };
  // Static storage lets the "extension" lambda below name this object without capturing it. A
  // lambda with a capture would not convert to the plain function pointer in `Case::edit`.
  static const transcribe_ext_header ext{sizeof(transcribe_ext_header), 0x41424344u, 0};
  const Case cases[] = {
      {"translate", [](transcribe_run_params& p) { p.task = TRANSCRIBE_TASK_TRANSLATE; },
       TRANSCRIBE_ERR_UNSUPPORTED_TASK},
      {"word_times", [](transcribe_run_params& p) { p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; },
       TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
      {"segment_times", [](transcribe_run_params& p) { p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT; },
       TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
      {"unlisted_language", [](transcribe_run_params& p) { p.language = "de"; },
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"listed_language", [](transcribe_run_params& p) { p.language = "fr"; }, TRANSCRIBE_OK},
      {"extension", [](transcribe_run_params& p) { p.ext = &ext; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
  };
  // All cases share one session, so "listed_language" also shows that a session still transcribes
  // after several refused requests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_run_params p;
    // Defaults have to be filled in before the edit, so that each case differs from a valid
    // request in one field only.
    transcribe_run_params_init(&p);
    c.edit(p);
    EXPECT_EQ(r.run(audio, &p), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(r.text(), " the");
    }
  }
}

TEST(GraniteNarRun, RefusesInputTooShortForTwoFrames) {
  Loaded r(designed(kThe + 1));
  speech_test::LogCapture log;
  const std::vector<float> one(1, 0.1f);
  EXPECT_EQ(r.run(one), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("granite_nar run: mel/stack failed (invalid argument)", TRANSCRIBE_LOG_ERROR));
  // Calling the model's own entry point directly reaches its checks for a null session, null
  // samples and a zero sample count.
  EXPECT_EQ(nar::run(nullptr, one.data(), 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nar::run(r.session_handle(), nullptr, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nar::run(r.session_handle(), one.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(GraniteNarRun, ASecondRunReusesTheSession) {
  Loaded r(designed(kMat + 1));
  ASSERT_EQ(r.run(test_audio(0.5)), TRANSCRIBE_OK);
  // The second clip is longer than the first, and its results must replace the earlier ones: still
  // one segment, ending at 1250 ms and not at 500.
  ASSERT_EQ(r.run(test_audio(1.25)), TRANSCRIBE_OK);
  EXPECT_EQ(r.text(), " mat");
  ASSERT_EQ(r.session().segments.size(), 1u);
  EXPECT_EQ(r.session().segments[0].t1_ms, 1250);
}

}  // namespace
