// The batched run against one-by-one runs of the same utterances, on models whose heads
// follow the audio (random weights), with and without padding.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/parakeet/one_thread_session.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"

namespace {

using namespace parakeet_test;

// What one utterance produced, copied out of the session so that a later run can't change it; both
// ways of running fill the same fields.
struct Outcome {
  int32_t status;
  std::string text;
  std::vector<int32_t> ids;
  std::vector<int64_t> starts;
};

// Flash attention is off for batched and single runs alike, so both are compared under the same
// setting.
class BatchFixture : public parakeet_test::OneThreadSession {
 public:
  explicit BatchFixture(const TinyParakeet& m) : OneThreadSession(m, TRANSCRIBE_FLASH_OFF) {}

  Outcome single(const std::vector<float>& audio) {
    Outcome o;
    o.status = transcribe_run(session_, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    o.text = transcribe_full_text(session_);
    for (const auto& t : session_->tokens) {
      o.ids.push_back(t.id);
      o.starts.push_back(t.t0_ms);
    }
    return o;
  }

  // `status` is the result of the whole call; each utterance has its own in Outcome::status, and
  // the two can differ. The tests compare by index, so results must come back in input order.
  std::vector<Outcome> batch(const std::vector<std::vector<float>>& audio, int32_t& status) {
    status = speech_test::run_batch(session_, audio);
    std::vector<Outcome> out;
    for (const auto& r : session_->batch_results) {
      Outcome o{r.status, r.text, {}, {}};
      for (const auto& t : r.tokens) {
        o.ids.push_back(t.id);
        o.starts.push_back(t.t0_ms);
      }
      out.push_back(o);
    }
    return out;
  }
};

struct BatchCase {
  const char* name;
  std::string head;
  std::string style;
  std::vector<double> seconds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BatchCase; a failure then prints the name instead of raw bytes.
void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name;
}

class ParakeetBatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ParakeetBatchTest, GivesTheTextsOfOneByOneRuns) {
  const BatchCase& c = GetParam();
  TinyParakeet m;
  m.head = c.head;
  m.style = c.style;
  // The chunked style runs with a finite attention context in place of the -1 defaults.
  if (c.style == "chunked_limited") {
    m.att_left = 4;
    m.att_right = 1;
  }
  m.random_head = true;
  BatchFixture f(m);
  std::vector<std::vector<float>> audio;
  // Each utterance has its own seed, so even equal lengths carry different audio and a swapped
  // result can show.
  for (size_t i = 0; i < c.seconds.size(); ++i) audio.push_back(test_audio(c.seconds[i], 20 + i));
  int32_t status = -1;
  const std::vector<Outcome> batched = f.batch(audio, status);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  ASSERT_EQ(batched.size(), audio.size());
  bool any_text = false;
  // The single runs reuse the session of the batch; ids and start times catch differences that
  // equal texts would hide.
  for (size_t i = 0; i < audio.size(); ++i) {
    const Outcome one = f.single(audio[i]);
    EXPECT_EQ(batched[i].status, one.status) << i;
    EXPECT_EQ(batched[i].text, one.text) << i;
    EXPECT_EQ(batched[i].ids, one.ids) << i;
    EXPECT_EQ(batched[i].starts, one.starts) << i;
    any_text = any_text || !one.text.empty();
  }
  EXPECT_TRUE(any_text);  // the comparison would prove nothing on empty results
}

// Unequal lengths bring in padding: in tdt_padded the 0.55 s utterance sits beside one of 1.7 s.
// The rnnt case has equal lengths and needs none. The names become part of the test names, so they
// keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParakeetBatchTest,
                         ::testing::Values(BatchCase{"tdt_padded", "tdt", "regular", {1.0, 0.55, 1.7}},
                                           BatchCase{"rnnt_equal_lengths", "rnnt", "regular", {0.8, 0.8}},
                                           BatchCase{"ctc_padded", "ctc", "regular", {0.4, 1.1}},
                                           BatchCase{
                                               "chunked_padded", "rnnt", "chunked_limited", {1.3, 0.7, 0.9}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The empty middle utterance gets its own error while the call returns OK and its neighbours match
// their single runs, so one bad input doesn't cost the others.
TEST(ParakeetBatchFallbackTest, EmptyUtteranceSendsTheBatchOneByOne) {
  TinyParakeet m;
  m.random_head = true;
  BatchFixture f(m);
  const std::vector<std::vector<float>> audio = {test_audio(0.7, 1), {}, test_audio(0.9, 2)};
  int32_t status = -1;
  const std::vector<Outcome> batched = f.batch(audio, status);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  ASSERT_EQ(batched.size(), 3u);
  EXPECT_EQ(batched[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(batched[1].text.empty());
  EXPECT_EQ(batched[0].text, f.single(audio[0]).text);
  EXPECT_EQ(batched[2].text, f.single(audio[2]).text);
}

}  // namespace
