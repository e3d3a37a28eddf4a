// Offline transcription of one clip: a designed decoder followed along its token chain to
// the end of the stream or of the audio, plain step-by-step decoding against speculative
// verification with few and many guesses, and the run's refusals.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/run.h"
#include "speech/models/voxtral_realtime/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

namespace {

using realtime_test::TinyRealtime;
namespace vr = transcribe::voxtral_realtime;

class Loaded {
 public:
  explicit Loaded(const TinyRealtime& m) {
    EXPECT_TRUE(realtime_test::write_gguf(m, dir_.file("m.gguf")));
    EXPECT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
  }
  ~Loaded() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  transcribe_session* session() const { return session_; }
  vr::Session& realtime() const { return *static_cast<vr::Session*>(session_); }

  // Runs with the trailing integer set to `option` (none: no run parameters at all).
  transcribe_status run(const std::vector<float>& audio, const int32_t* option = nullptr) const {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    if (option != nullptr) rp.arch_option = *option;
    return transcribe_run(session_, audio.data(), static_cast<int32_t>(audio.size()),
                          option != nullptr ? &rp : nullptr);
  }
  std::string text() const { return transcribe_full_text(session_); }

 private:
  speech_test::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

int words(const std::string& text) {
  int n = 0;
  bool in_word = false;
  for (char c : text) {
    if (c != ' ' && !in_word) ++n;
    in_word = c != ' ';
  }
  return n;
}

TEST(VoxtralRealtimeRun, FollowsTheChainToTheEndOfStream) {
  Loaded l{TinyRealtime{}};
  ASSERT_EQ(l.run(realtime_test::test_audio(1.0)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "the cat sat");
  EXPECT_EQ(std::string(transcribe_raw_text(l.session())), " the cat sat");
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session()), TRANSCRIBE_TIMESTAMPS_NONE);
  ASSERT_EQ(transcribe_n_segments(l.session()), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(l.session(), 0, &seg), TRANSCRIBE_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 1000);
  EXPECT_STREQ(seg.text, "the cat sat");
  EXPECT_EQ(transcribe_n_words(l.session()), 0);
  EXPECT_EQ(transcribe_n_tokens(l.session()), 0);
}

TEST(VoxtralRealtimeRun, OneTokenPerAudioTokenWithAndWithoutGuesses) {
  TinyRealtime tiny;
  tiny.chain = {{realtime_test::kPad, realtime_test::kThe},
                {realtime_test::kThe, realtime_test::kCat},
                {realtime_test::kCat, realtime_test::kSat},
                {realtime_test::kSat, realtime_test::kThe}};
  Loaded l(tiny);
  const std::vector<float> audio = realtime_test::test_audio(1.0);
  // 50 audio tokens of audio, 32 before, 2 + 11 after: 95; the prompt holds 35.
  const int expected_tokens = 95 - realtime_test::prompt_length(tiny) + 1;
  const int32_t step = 0, one = -1, many = 20;
  for (const int32_t* option : {&step, &one, &many, static_cast<const int32_t*>(nullptr)}) {
    SCOPED_TRACE(option != nullptr ? *option : 99);
    ASSERT_EQ(l.run(audio, option), TRANSCRIBE_OK);
    EXPECT_EQ(words(l.text()), expected_tokens);
    EXPECT_EQ(l.text().rfind("the cat sat the", 0), 0u);
  }
}

TEST(VoxtralRealtimeRun, SpeculationGivesTheStepByStepText) {
  TinyRealtime tiny;
  tiny.random_decoder = true;
  tiny.matrix_type = GGML_TYPE_F32;
  Loaded l(tiny);
  const std::vector<float> audio = realtime_test::test_audio(0.8, 5);
  const int32_t step = 0;
  ASSERT_EQ(l.run(audio, &step), TRANSCRIBE_OK);
  const std::string plain = transcribe_raw_text(l.session());
  ASSERT_FALSE(plain.empty());
  for (int32_t option : {-1, 1, 2, 20}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(l.run(audio, &option), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_raw_text(l.session())), plain);
  }
}

TEST(VoxtralRealtimeRun, GuessLengthFromTheTrailingInteger) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  struct Case {
    int32_t option;
    int32_t guesses;
  };
  for (const Case& c :
       {Case{0, 0}, Case{-1, 1}, Case{-7, 1}, Case{1, 1}, Case{2, 2}, Case{8, 8}, Case{20, 8}}) {
    rp.arch_option = c.option;
    EXPECT_EQ(vr::guess_length(&rp), c.guesses) << c.option;
  }
  rp.struct_size = 64;
  rp.arch_option = 0;
  EXPECT_EQ(vr::guess_length(&rp), 1);
  EXPECT_EQ(vr::guess_length(nullptr), 1);
}

TEST(VoxtralRealtimeRun, ASingleSampleDecodes) {
  Loaded l{TinyRealtime{}};
  ASSERT_EQ(l.run(std::vector<float>{0.25f}), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "the cat sat");
}

TEST(VoxtralRealtimeRun, AnEndOfStreamFirstGivesAnEmptyText) {
  TinyRealtime tiny;
  tiny.chain = {{realtime_test::kPad, realtime_test::kEos}};
  Loaded l(tiny);
  ASSERT_EQ(l.run(realtime_test::test_audio(0.5)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "");
  EXPECT_EQ(std::string(transcribe_raw_text(l.session())), "</s>");
}

TEST(VoxtralRealtimeRun, GrowsTheDecoderCacheForLongClips) {
  Loaded l{TinyRealtime{}};
  // 2955 audio tokens of audio plus 45 of padding: 3000 positions.
  const std::vector<float> audio = realtime_test::test_audio(2955 * 0.02);
  EXPECT_EQ(l.realtime().kv.n_ctx, 2048);
  ASSERT_EQ(l.run(audio), TRANSCRIBE_OK);
  EXPECT_EQ(l.realtime().kv.n_ctx, 4096);
  EXPECT_EQ(l.text(), "the cat sat");
}

struct RefusalCase {
  const char* name;
  std::function<void(TinyRealtime&)> model;
  std::function<void(vr::Session&)> session;
  double seconds;
  transcribe_status status;
  const char* message;
};

bool always(void*) {
  return true;
}

TEST(VoxtralRealtimeRun, Refusals) {
  const std::vector<RefusalCase> cases = {
      {"too_long_for_the_position_cap",
       [](TinyRealtime& m) { m.max_positions = 80; },
       {},
       1.0,
       TRANSCRIBE_ERR_INPUT_TOO_LONG,
       "voxtral_realtime run: clip needs 96 positions > model max 80"},
      // Two mel hops per audio token where the encoder needs four: one sample makes 23 tokens.
      {"too_short_for_the_prompt",
       [](TinyRealtime& m) { m.per_tok = 2; },
       {},
       1.0 / 16000,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "voxtral_realtime run: prompt 35 >= n_audio 23 (clip too short)"},
      {"aborted_before_the_run", [](TinyRealtime&) {}, [](vr::Session& s) { s.abort_callback = always; }, 1.0,
       TRANSCRIBE_ERR_ABORTED, nullptr},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TinyRealtime tiny;
    c.model(tiny);
    Loaded l(tiny);
    if (c.session) c.session(l.realtime());
    speech_test::LogCapture log;
    const std::vector<float> audio = realtime_test::test_audio(c.seconds);
    EXPECT_EQ(l.run(audio), c.status);
    EXPECT_EQ(l.text(), "");
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
    }
  }
}

TEST(VoxtralRealtimeRun, RefusesRunExtensions) {
  Loaded l{TinyRealtime{}};
  transcribe_voxtral_realtime_stream_ext ext{};
  ext.struct_size = sizeof ext;
  ext.ext_type = TRANSCRIBE_EXT_VOXTRAL_REALTIME_STREAM;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.ext = &ext;
  const std::vector<float> audio = realtime_test::test_audio(0.5);
  EXPECT_EQ(transcribe_run(l.session(), audio.data(), static_cast<int32_t>(audio.size()), &rp),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
