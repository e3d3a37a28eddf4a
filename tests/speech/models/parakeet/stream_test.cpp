// Streaming through the C interface: cache-aware (chunked_limited) and buffered
// (chunked_limited_with_rc) models whose heads follow the audio. Whatever the feed sizes,
// the final text is the same and the committed text only grows.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "speech/include/transcribe.h"
#include "speech/models/parakeet/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/parakeet/one_thread_session.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"
#include "tests/speech/models/parakeet/stream_models.h"

namespace {

using namespace parakeet_test;

// One convolution side left to its default (-1): the convolution is centred, as offline, and
// keeps no time cache between chunks.
TinyParakeet cache_aware_centred_convolution() {
  TinyParakeet m = cache_aware_model();
  m.conv_left = -1;
  // Same value as in the base model, so the left side alone differs from cache_aware_model().
  m.conv_right = 0;
  return m;
}

// Drives the public stream calls on the session it inherits. Its checks are EXPECTs, because
// ASSERT can only be used in functions returning void; a failed check is therefore recorded and
// the helper carries on. One Streamer can run several streams in a row, provided each is reset
// before the next begin.
class Streamer : public parakeet_test::OneThreadSession {
 public:
  using OneThreadSession::OneThreadSession;

  // Returns the status unchecked, so that tests can ask for refusals as well as successes. The
  // extension is set after the init call, which would otherwise overwrite it with its default;
  // only the pointer is stored here, so `ext` has to live through the call.
  transcribe_status begin(const void* ext = nullptr) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = ext;
    return transcribe_stream_begin(session_, nullptr, &sp);
  }
  // Builds the string from pointer and length, which makes a copy that stays valid after later
  // feeds change the stream's own text.
  std::string committed() const {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(session_, &t), TRANSCRIBE_OK);
    return std::string(t.committed, t.committed_len);
  }

  // Feeds the audio in pieces of the given sizes (cycled); the committed texts seen.
  std::string stream(const std::vector<float>& audio, const std::vector<size_t>& sizes,
                     std::vector<std::string>& committed_seen) {
    EXPECT_EQ(begin(), TRANSCRIBE_OK);
    size_t at = 0;
    for (size_t i = 0; at < audio.size(); ++i) {
      // The sizes repeat from the start when they run out, and the last piece is cut to what is
      // left: 38400 samples with a size of 32000 go in as 32000 and 6400. `sizes` must not be
      // empty (the modulo would divide by zero) and needs a nonzero entry, or the loop would not
      // end.
      const size_t n = std::min(sizes[i % sizes.size()], audio.size() - at);
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      EXPECT_EQ(transcribe_stream_feed(session_, audio.data() + at, static_cast<int32_t>(n), &u),
                TRANSCRIBE_OK);
      at += n;
      // The expected time comes from the running total, not from a sum of rounded pieces, so
      // rounding does not build up. A first feed of 1280 samples gives 1280 * 1000 / 16000 = 80
      // ms.
      EXPECT_EQ(u.audio_ms, static_cast<int64_t>(at) * 1000 / 16000);
      // Processing may trail the audio received while a chunk is still filling, but may not run
      // ahead of it.
      EXPECT_LE(u.processed_ms, u.audio_ms);
      committed_seen.push_back(committed());
    }
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    EXPECT_EQ(transcribe_stream_finalize(session_, &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.is_final, 1);
    // Finalizing works off whatever was still waiting for a full chunk, so nothing may lag behind
    // afterwards.
    EXPECT_EQ(u.lag_ms, 0);
    // The text after the finalize is recorded too, so the list is never empty and its last entry
    // is the finished transcript.
    committed_seen.push_back(committed());
    // Copied before the reset, because the pointer belongs to the session. The reset then lets the
    // same Streamer begin its next stream.
    const std::string text = transcribe_full_text(session_);
    transcribe_stream_reset(session_);
    return text;
  }
};

// One model of the parameterized test. The name becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores.
struct StreamCase {
  const char* name;
  TinyParakeet model;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it,
// messages would show the raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class ParakeetStreamTest : public ::testing::TestWithParam<StreamCase> {};

// The first pattern sets the reference text and the others are held against it. All patterns run
// on one Streamer, so state left over from an earlier stream would also show up as a difference.
TEST_P(ParakeetStreamTest, AnyFeedSizeGivesTheSameTextAndCommittedTextOnlyGrows) {
  Streamer s(GetParam().model);
  const std::vector<float> audio = test_audio(2.4, 5);
  // A fixed seed makes the sizes repeatable, though the standard leaves the distribution's
  // algorithm open, so another standard library may draw different ones.
  std::mt19937 rng(9);
  std::uniform_int_distribution<size_t> any(1280, 32000);
  std::vector<size_t> random_sizes;
  for (int i = 0; i < 16; ++i) random_sizes.push_back(any(rng));
  // In time these are 80 ms pieces, 300 ms alternating with 80 ms, pieces of 2 s, and the random
  // mix between 80 ms and 2 s.
  const std::vector<std::vector<size_t>> patterns = {{1280}, {4800, 1280}, {32000}, random_sizes};
  std::string first;
  for (size_t p = 0; p < patterns.size(); ++p) {
    std::vector<std::string> committed;
    const std::string text = s.stream(audio, patterns[p], committed);
    if (p == 0) {
      first = text;
      EXPECT_FALSE(first.empty());  // the comparison would prove nothing on empty text
    }
    EXPECT_EQ(text, first) << "pattern " << p;
    // Each committed text must be a prefix of the next. After 'ab', 'abc' passes, while 'a' or
    // 'ax' fails, since compare() looks at no more than the first two characters of the later
    // text. Writing the bound as i + 1 avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < committed.size(); ++i)
      EXPECT_EQ(committed[i + 1].compare(0, committed[i].size(), committed[i]), 0)
          << "pattern " << p << " step " << i << ": '" << committed[i] << "' then '" << committed[i + 1]
          << "'";
    EXPECT_EQ(committed.back(), text);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ParakeetStreamTest,
                         ::testing::Values(StreamCase{"cache_aware", cache_aware_model()},
                                           StreamCase{"cache_aware_centred_convolution",
                                                      cache_aware_centred_convolution()},
                                           StreamCase{"buffered", buffered_model()}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A default TinyParakeet sets no streaming style, so the begin itself has to refuse, before any
// audio is fed.
TEST(ParakeetStreamBeginTest, RegularModelsDoNotStream) {
  Streamer s(TinyParakeet{});
  EXPECT_EQ(s.begin(), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

// The menu comes from context_choices {4, 1, 4, 0}, read as (left, right) pairs, so the right
// contexts on offer are 1 and 0.
TEST(ParakeetStreamBeginTest, CacheAwareExtensionPicksFromTheMenu) {
  Streamer s(cache_aware_model());
  // The remaining fields are zero, which asks for a right context of 0: in the menu, though not
  // the model's own att_right of 1.
  transcribe_parakeet_stream_ext ext{sizeof ext, TRANSCRIBE_EXT_PARAKEET_STREAM, 0, 0, 0};
  EXPECT_EQ(s.begin(&ext), TRANSCRIBE_OK);
  transcribe_stream_reset(s.session());
  speech_test::LogCapture log;
  // A plausible value that no pair offers is answered with the menu, while the negative value
  // further down gets a message of its own.
  ext.att_context_right = 5;
  EXPECT_EQ(s.begin(&ext), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(
      log.contains("parakeet: requested att_context_right=5 not in model's training menu; available: 1 0 "));
  ext.att_context_right = -2;
  EXPECT_EQ(s.begin(&ext), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("parakeet: att_context_right=-2 is invalid"));
  transcribe_parakeet_buffered_ext other{sizeof other, TRANSCRIBE_EXT_PARAKEET_BUFFERED, 0, -1, -1, -1, 0};
  EXPECT_EQ(s.begin(&other), TRANSCRIBE_ERR_INVALID_ARGUMENT);  // refused by ext_check
}

// Times are in milliseconds and one encoder frame is 80 ms, so {160, 80, 0} means (2, 1, 0)
// frames, each found in its menu. A field of -1 takes the default: {240, -1, -1} is reported as
// (3, 2, 1), and only the 3 is missing from the menu. 100 is not a multiple of 80. A chunk of 0 is
// refused even though the chunk menu lists 0.
TEST(ParakeetStreamBeginTest, BufferedExtensionTimesAreFrameMultiplesOfTheMenu) {
  Streamer s(buffered_model());
  struct Case {
    int32_t left, chunk, right;
    transcribe_status status;
    const char* message;
  };
  const Case cases[] = {
      {-1, -1, -1, TRANSCRIBE_OK, nullptr},
      {160, 80, 0, TRANSCRIBE_OK, nullptr},
      {100, -1, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, "is invalid. Use -1 on any field"},
      {-2, -1, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, "(L, C, R)_ms = (-2, -1, -1) is invalid"},
      {240, -1, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "requested (L, C, R) = (3, 2, 1) encoder frames not in model menu. Allowed L=4,2, C=2,1,0, "
       "R=1,0,"},
      {-1, 0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr}};
  for (const Case& c : cases) {
    // A new capture for each case, so that a message from an earlier one cannot satisfy the check.
    speech_test::LogCapture log;
    transcribe_parakeet_buffered_ext ext{
        sizeof ext, TRANSCRIBE_EXT_PARAKEET_BUFFERED, 0, c.left, c.chunk, c.right, 0};
    EXPECT_EQ(s.begin(&ext), c.status) << c.left << " " << c.chunk;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << c.message;
    } else if (c.status != TRANSCRIBE_OK) {
      // A refusal without an expected message must be silent, not merely worded differently.
      EXPECT_TRUE(log.lines().empty());
    }
    // Runs after refused begins too, so each case starts without an active stream.
    transcribe_stream_reset(s.session());
  }
}

TEST(ParakeetStreamFinalizeTest, RightAfterBeginGivesNoResults) {
  for (const TinyParakeet& m : {cache_aware_model(), buffered_model()}) {
    Streamer s(m);
    ASSERT_EQ(s.begin(), TRANSCRIBE_OK);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_finalize(s.session(), &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.audio_ms, 0);
    EXPECT_EQ(u.processed_ms, 0);
    // The result must be an empty string and not null, as std::string cannot be built from a null
    // pointer.
    EXPECT_EQ(std::string(transcribe_full_text(s.session())), "");
  }
}

TEST(ParakeetStreamFeedTest, TinyFeedComputesNothingYet) {
  Streamer s(cache_aware_model());
  ASSERT_EQ(s.begin(), TRANSCRIBE_OK);
  // 100 samples are 6.25 ms, far short of the 80 ms of one encoder frame, so the feed succeeds but
  // only buffers.
  const std::vector<float> audio(100, 0.1f);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_feed(s.session(), audio.data(), 100, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(u.processed_ms, 0);
}

// The encoder output of every chunk of one stream fed a hop of 80 ms at a time (at most one
// chunk per feed), with `before_feed` run on the caches before each feed and the finalize.
std::vector<std::vector<float>> chunk_outputs(
    Streamer& s, const std::vector<float>& audio,
    const std::function<void(transcribe::parakeet::ParakeetStreamCaches&)>& before_feed) {
  EXPECT_EQ(s.begin(), TRANSCRIBE_OK);
  // Reaches behind the opaque C handle for the session's internals. The reference to the caches is
  // taken once and used through the whole stream, so the hook changes the very caches the next
  // chunk reads.
  auto& session = *static_cast<transcribe::parakeet::ParakeetSession*>(s.session());
  transcribe::parakeet::ParakeetStreamCaches& caches = session.stream.caches;
  std::vector<std::vector<float>> out;
  for (size_t at = 0;;) {
    before_feed(caches);
    // Taken after the hook and before the feed, so a changed index afterwards means that this call
    // computed a chunk.
    const int32_t chunks = caches.chunk_index;
    // Becomes 0 once all audio is in; that last pass finalizes instead of feeding and then leaves
    // the loop.
    const size_t n = std::min<size_t>(1280, audio.size() - at);
    const transcribe_status st =
        n > 0 ? transcribe_stream_feed(s.session(), audio.data() + at, static_cast<int32_t>(n), nullptr)
              : transcribe_stream_finalize(s.session(), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_OK);
    // Copied at once, since the next chunk replaces the session's encoder output. With two chunks
    // in one feed the first would be lost, which is why the audio goes in one hop at a time.
    if (caches.chunk_index != chunks) out.push_back(session.enc_host);
    if (n == 0) break;
    at += n;
  }
  transcribe_stream_reset(s.session());
  return out;
}

TEST(ParakeetStreamMemoTest, ChunksReadingTheMemoEqualChunksProjectingTheirOwnTable) {
  Streamer s(cache_aware_model());
  const std::vector<float> audio = test_audio(2.4, 5);
  const std::vector<std::vector<float>> memoized = chunk_outputs(s, audio, [](auto&) {});
  // Forgetting the memo before every chunk makes each graph project its own table.
  const std::vector<std::vector<float>> projected =
      chunk_outputs(s, audio, [](auto& caches) { caches.pos_proj_len = -1; });
  ASSERT_EQ(memoized.size(), projected.size());
  // Guards against an empty comparison: several chunks after the first must exist for the memo to
  // be read at all.
  ASSERT_GT(memoized.size(), 3u);
  for (size_t chunk = 0; chunk < memoized.size(); ++chunk) {
    ASSERT_EQ(memoized[chunk].size(), projected[chunk].size()) << chunk;
    for (size_t i = 0; i < memoized[chunk].size(); ++i)
      EXPECT_NEAR(memoized[chunk][i], projected[chunk][i], 1e-5f * (1.0f + std::abs(projected[chunk][i])))
          << "chunk " << chunk << " value " << i;
  }
}

// Shows the reuse by sabotage: once filled, the memo is overwritten with zeros, and any refill for
// the same table length would bring nonzero values back.
TEST(ParakeetStreamMemoTest, FilledOncePerTableLength) {
  const TinyParakeet m = cache_aware_model();
  Streamer s(m);
  const std::vector<float> audio = test_audio(2.4, 5);
  auto& caches = static_cast<transcribe::parakeet::ParakeetSession*>(s.session())->stream.caches;
  // Reads the tensors back through the backend, as their data need not lie in host memory.
  const auto memo_is_zero = [&] {
    for (ggml_tensor* t : caches.pos_proj) {
      std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
      ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
      if (std::any_of(values.begin(), values.end(), [](float v) { return v != 0.0f; })) return false;
    }
    return true;
  };
  // Every whole chunk is two encoder frames after four cache frames: a table of 4 + 2 * 2 - 1.
  const int32_t whole = 7;
  int feeds = 0;
  bool zeroed = false;
  const std::vector<std::vector<float>> with_zeroed_memo = chunk_outputs(s, audio, [&](auto& c) {
    ++feeds;
    // No chunk has been computed yet, so there is no filled memo to inspect.
    if (c.chunk_index == 0) return;
    if (!zeroed) {
      // A failing ASSERT leaves only this lambda, not the test; `zeroed` then stays false and the
      // check after the stream stops the test.
      ASSERT_EQ(c.pos_proj_len, whole);
      ASSERT_EQ(c.pos_proj.size(), static_cast<size_t>(m.layers));
      for (int l = 0; l < m.layers; ++l) {
        const ggml_tensor* t = c.pos_proj[static_cast<size_t>(l)];
        EXPECT_EQ(std::string(ggml_get_name(t)), "stream.pos_proj." + std::to_string(l));
        EXPECT_EQ(t->ne[0], m.d / m.heads);
        EXPECT_EQ(t->ne[1], whole);
        EXPECT_EQ(t->ne[2], m.heads);
      }
      // Without this, a memo that was never filled would pass the later checks for zeros.
      EXPECT_FALSE(memo_is_zero());
      // Zeroed, the memo stays zero for as long as nothing refills it.
      for (ggml_tensor* t : c.pos_proj) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
      zeroed = true;
    } else if (c.pos_proj_len == whole) {
      EXPECT_TRUE(memo_is_zero()) << "refilled before feed " << feeds;
    }
  });
  ASSERT_TRUE(zeroed);
  // The last, shorter chunk has a table of its own length, filled anew.
  EXPECT_NE(caches.pos_proj_len, whole);
  // Read after chunk_outputs() has reset the stream, so the memo and its length must outlast a
  // reset.
  EXPECT_GT(caches.pos_proj_len, 0);
  EXPECT_FALSE(memo_is_zero());
  // The chunks after the first read the memo: its zeroed projection changed them.
  const std::vector<std::vector<float>> intact = chunk_outputs(s, audio, [](auto&) {});
  ASSERT_EQ(intact.size(), with_zeroed_memo.size());
  // The first chunk ran before the zeroing, so it must match exactly; the second is the first to
  // read the zeroed table.
  EXPECT_EQ(intact.front(), with_zeroed_memo.front());
  EXPECT_NE(intact[1], with_zeroed_memo[1]);
}

}  // namespace
