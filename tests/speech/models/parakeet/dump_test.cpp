// The tensor dumps of parakeet runs: the decoders' first transducer iteration (the predictor's
// input, each layer's candidate state and the joint's output as log-probabilities) and the CTC
// head's log-probabilities, with the designed texts unchanged by dumping; the chunks of both
// streaming modes, which also show when a cache-aware chunk is computed and what it computes
// against the reference encoder; the batched run's layers and encoder outputs. Dumping is
// switched on once per process, so all tests of this binary share one dump folder.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/parakeet/model.h"
#include "tests/speech/kit/dump_files.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/parakeet/encoder_reference.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"
#include "tests/speech/models/parakeet/stream_models.h"

namespace {

using namespace parakeet_test;

using speech_test::Dumped;
using speech_test::ExpectedDump;
using speech_test::read_dump;

// The process's dump folder, emptied for the calling test; null when dumping is off.
const speech_test::TempDir* fresh_dumps() {
  const speech_test::TempDir* dir = speech_test::process_dump_dir();
  if (dir != nullptr) speech_test::clear_dumps(*dir);
  return dir;
}

double probability_mass(const float* log_probs, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(log_probs[i]));
  return sum;
}

int argmax(const std::vector<float>& values, size_t n) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i)
    if (values[i] > values[best]) best = i;
  return static_cast<int>(best);
}

// A tiny model written, loaded and given a session for one test.
class Loaded {
 public:
  explicit Loaded(const TinyParakeet& m, const transcribe_session_params* params = nullptr) {
    EXPECT_TRUE(write_gguf(m, dir_.file("m.gguf")));
    EXPECT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_session_init(model_, params, &session_), TRANSCRIBE_OK);
  }
  ~Loaded() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  transcribe_model* model() const { return model_; }
  transcribe_session* session() const { return session_; }

 private:
  speech_test::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

// Runs a tiny model with dumping on and returns its text.
std::string run(const TinyParakeet& m) {
  const Loaded l(m);
  const std::vector<float> audio = test_audio(1.2);
  EXPECT_EQ(transcribe_run(l.session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_OK);
  return transcribe_full_text(l.session());
}

TEST(ParakeetDecoderDump, FirstIterationAndCtcLogProbabilities) {
  const speech_test::TempDir* dir = fresh_dumps();
  if (dir == nullptr) GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  const speech_test::TempDir& dumps = *dir;

  for (const char* head : {"tdt", "rnnt"}) {
    SCOPED_TRACE(head);
    TinyParakeet m;
    m.head = head;
    m.pred_layers = 2;
    EXPECT_EQ(run(m), "there cat");  // dumping leaves every decision as it was
    const size_t extra = std::string(head) == "tdt" ? m.durations.size() : 0;
    const size_t width = static_cast<size_t>(m.vocab) + extra;  // tokens with the blank, then durations
    std::vector<ExpectedDump> table = {{"dec.embed.0", "decoder.embed", {m.pred_hidden}},
                                       {"dec.joint.0", "decoder.joint", {static_cast<int64_t>(width)}}};
    for (int l = 0; l < m.pred_layers; ++l)
      for (const char* part : {".h.0", ".c.0"})
        table.push_back({"dec.lstm." + std::to_string(l) + part, "decoder.lstm", {m.pred_hidden}});
    speech_test::expect_dumps(dumps, table);
    // The first step predicts from no token: a zero input.
    EXPECT_EQ(read_dump(dumps, "dec.embed.0").values,
              std::vector<float>(static_cast<size_t>(m.pred_hidden), 0.0f));
    const Dumped joint = read_dump(dumps, "dec.joint.0");
    ASSERT_EQ(joint.values.size(), width);
    EXPECT_NEAR(probability_mass(joint.values.data(), width), 1.0, 1e-4);
    EXPECT_EQ(argmax(joint.values, static_cast<size_t>(m.vocab)), m.chain.front());
  }

  TinyParakeet ctc;
  ctc.head = "ctc";
  EXPECT_EQ(run(ctc), "the");
  const Dumped all = read_dump(dumps, "dec.ctc.logprobs");
  ASSERT_EQ(all.shape.size(), 2u);
  const size_t frames = static_cast<size_t>(all.shape[0]);
  const size_t classes = static_cast<size_t>(all.shape[1]);
  ASSERT_GT(frames, 1u);
  ASSERT_EQ(all.values.size(), frames * classes);
  for (size_t t = 0; t < frames; ++t)
    EXPECT_NEAR(probability_mass(all.values.data() + t * classes, classes), 1.0, 1e-4) << t;
  const Dumped first = read_dump(dumps, "dec.ctc.logprobs.0");
  EXPECT_EQ(first.shape, (std::vector<int64_t>{static_cast<int64_t>(classes)}));
  EXPECT_EQ(first.values, std::vector<float>(all.values.begin(), all.values.begin() + classes));
}

// Streams the model's audio in one feed and finalizes.
void stream(const TinyParakeet& m, const std::vector<float>& audio) {
  const Loaded l(m);
  EXPECT_EQ(transcribe_stream_begin(l.session(), nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_stream_feed(l.session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_stream_finalize(l.session(), nullptr), TRANSCRIBE_OK);
}

TEST(ParakeetStreamDump, CacheAwareChunksWithTheirCachesInAndOut) {
  const speech_test::TempDir* dumps = fresh_dumps();
  if (dumps == nullptr) GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  const TinyParakeet m = cache_aware_model();
  stream(m, test_audio(1.2, 5));
  // Four cache frames of width 8, a convolution cache of two frames; layers 0 and 1 (= 2 / 2).
  // The first chunk has 1 + 8 mel frames, the next ones 16 new and 9 cached; two encoder
  // frames each.
  std::vector<ExpectedDump> table;
  for (int chunk = 0; chunk < 2; ++chunk) {
    const std::string at = "stream.chunk." + std::to_string(chunk) + ".";
    table.push_back({at + "mel_in", "streaming.mel_in", {m.mels, chunk == 0 ? 9 : 25}});
    table.push_back({at + "enc_out", "streaming.enc_out", {2, m.d}});
    table.push_back({at + "channel_len", "streaming.channel_len", {1}});
    for (int l : {0, 1}) {
      for (const char* dir : {"in", "out"}) {
        const std::string stage = std::string("streaming.cache_") + dir;
        table.push_back({at + "cache_lc_" + dir + "_" + std::to_string(l), stage, {m.att_left, m.d}});
        table.push_back({at + "cache_lt_" + dir + "_" + std::to_string(l), stage, {m.d, m.conv_left}});
      }
    }
  }
  speech_test::expect_dumps(*dumps, table);
  // The cache fills two frames a chunk up to its four.
  EXPECT_EQ(read_dump(*dumps, "stream.chunk.0.channel_len").values, std::vector<float>{2.0f});
  EXPECT_EQ(read_dump(*dumps, "stream.chunk.1.channel_len").values, std::vector<float>{4.0f});
  // What a chunk leaves in the caches is what the next one reads.
  EXPECT_EQ(read_dump(*dumps, "stream.chunk.0.cache_lc_out_1").values,
            read_dump(*dumps, "stream.chunk.1.cache_lc_in_1").values);
  EXPECT_EQ(read_dump(*dumps, "stream.chunk.0.cache_lt_out_0").values,
            read_dump(*dumps, "stream.chunk.1.cache_lt_in_0").values);
}

// The chunks a cache-aware stream has computed so far, counted by their window dumps.
int dumped_chunks(const speech_test::TempDir& dumps) {
  int n = 0;
  while (read_dump(dumps, "stream.chunk." + std::to_string(n) + ".mel_in").found) ++n;
  return n;
}

TEST(ParakeetStreamDump, ChunkScheduleWaitsForTheFirstChunkAndItsLookahead) {
  const speech_test::TempDir* dumps = fresh_dumps();
  if (dumps == nullptr) GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  // Subsampling 8, thirteen right frames and one first frame: a first chunk of 1 + 8 * 13 = 105
  // mel frames, then 8 * 14 = 112 new frames in windows of 112 + 9 cached ones.
  TinyParakeet m = cache_aware_model();
  m.att_left = 14;
  m.att_right = 13;
  m.context_choices = {14, 13};
  const int first = 105, later = 112, cached = 9;
  const int lookahead = (160 + 512 / 2 - 1) / 160;  // frames still waiting on samples not received
  const Loaded l(m);
  ASSERT_EQ(transcribe_stream_begin(l.session(), nullptr, nullptr), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(4.6, 5);
  const size_t feed = 3 * 160;
  for (size_t at = 0; at + feed <= audio.size(); at += feed) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_feed(l.session(), audio.data() + at, static_cast<int32_t>(feed), &u),
              TRANSCRIBE_OK);
    const int frames = static_cast<int>((at + feed) / 160) + 1;  // centred frames of what was fed
    const int expected = frames < first + lookahead ? 0 : 1 + (frames - first - lookahead) / later;
    ASSERT_EQ(dumped_chunks(*dumps), expected) << frames << " mel frames fed";
    const int consumed = expected == 0 ? 0 : first + later * (expected - 1);
    EXPECT_EQ(u.processed_ms, consumed * 10) << frames << " mel frames fed";
  }
  ASSERT_EQ(dumped_chunks(*dumps), 4);
  EXPECT_EQ(read_dump(*dumps, "stream.chunk.0.mel_in").shape, (std::vector<int64_t>{m.mels, first}));
  for (int chunk = 1; chunk < 4; ++chunk) {
    const std::string name = "stream.chunk." + std::to_string(chunk) + ".mel_in";
    EXPECT_EQ(read_dump(*dumps, name).shape, (std::vector<int64_t>{m.mels, later + cached})) << name;
  }
  EXPECT_EQ(transcribe_stream_finalize(l.session(), nullptr), TRANSCRIBE_OK);
}

// A causal model streamed chunk by chunk, with its attention and convolution history carried in
// the caches, computes what the whole recording's encoder computes at once: the chunks' outputs
// joined are the plain reference encoder's frames.
TEST(ParakeetStreamDump, CacheAwareChunksJoinedAreTheReferenceEncoder) {
  const speech_test::TempDir* dumps = fresh_dumps();
  if (dumps == nullptr) GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  const TinyParakeet m = cache_aware_model();
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.flash_attn = TRANSCRIBE_FLASH_OFF;  // the reference has no reduced-precision attention path
  const Loaded l(m, &sp);
  const std::vector<float> audio = test_audio(1.2, 5);
  ASSERT_EQ(transcribe_stream_begin(l.session(), nullptr, nullptr), TRANSCRIBE_OK);
  for (size_t at = 0; at < audio.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, audio.size() - at);
    ASSERT_EQ(transcribe_stream_feed(l.session(), audio.data() + at, static_cast<int32_t>(n), nullptr),
              TRANSCRIBE_OK);
  }
  ASSERT_EQ(transcribe_stream_finalize(l.session(), nullptr), TRANSCRIBE_OK);

  std::vector<float> streamed;
  for (int chunk = 0;; ++chunk) {
    const Dumped out = read_dump(*dumps, "stream.chunk." + std::to_string(chunk) + ".enc_out");
    if (!out.found) break;
    streamed.insert(streamed.end(), out.values.begin(), out.values.end());
  }
  const auto& model = *static_cast<const transcribe::parakeet::ParakeetModel*>(l.model());
  std::vector<float> mel;
  int bands = 0, frames = 0;
  ASSERT_EQ(model.frontend->compute(audio.data(), audio.size(), mel, bands, frames, 1), TRANSCRIBE_OK);
  const std::vector<double> reference = reference_encoder(model, mel, frames, -1);
  ASSERT_EQ(streamed.size(), reference.size());
  // Relative to the largest output: float32 sums against double ones.
  double worst = 0, largest = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    worst = std::max(worst, std::abs(streamed[i] - reference[i]));
    largest = std::max(largest, std::abs(reference[i]));
  }
  EXPECT_LT(worst / largest, 5e-4) << "worst " << worst << " of " << largest;
}

TEST(ParakeetStreamDump, BufferedWindowsWithEveryLayer) {
  const speech_test::TempDir* dumps = fresh_dumps();
  if (dumps == nullptr) GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  const TinyParakeet m = buffered_model();
  stream(m, test_audio(1.2, 5));
  // The first window holds the chunk and the right context, three frames of 1280 samples: 25 mel
  // frames, four encoder frames, all decoded.
  const std::string at = "stream.chunk.0.";
  const std::vector<int64_t> frames = {4, m.d};
  std::vector<ExpectedDump> table = {{at + "audio_in", "buffered_streaming.audio_in", {3840}},
                                     {at + "enc.mel.in", "encoder.mel", {m.mels, 25}},
                                     {at + "enc.pre_encode.out", "encoder.pre_encode", frames},
                                     {at + "enc.block.0.ff1", "encoder.block0.ff1", frames},
                                     {at + "enc.block.0.attn", "encoder.block0.attn", frames},
                                     {at + "enc.block.0.conv", "encoder.block0.conv", frames},
                                     {at + "enc.block.0.ff2", "encoder.block0.ff2", frames},
                                     {at + "enc.final", "encoder.final", frames},
                                     {at + "enc_out", "buffered_streaming.enc_out", frames}};
  // Every layer's output, layer 0's and the middle and last (both 1) written again last.
  for (int l = 0; l < m.layers; ++l)
    table.push_back({at + "enc.block." + std::to_string(l) + ".out", "encoder.block.bisect", frames});
  speech_test::expect_dumps(*dumps, table);
  EXPECT_EQ(read_dump(*dumps, at + "enc.block.1.out").values, read_dump(*dumps, at + "enc.final").values);
  EXPECT_TRUE(read_dump(*dumps, "stream.chunk.1.audio_in").found);
}

TEST(ParakeetBatchDump, EveryLayerAndEachUtterancesEncoderOutputBeforeThePrompt) {
  const speech_test::TempDir* dumps = fresh_dumps();
  if (dumps == nullptr) GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  TinyParakeet m;
  m.prompts = 3;
  m.prompt_locales = {"en", "de"};
  m.prompt_indices = {0, 2};
  // 0.64 s is 65 mel frames: 33, 17 and 9 frames after the three stages.
  const std::vector<float> first = test_audio(0.64, 1), second = test_audio(0.64, 2);
  const float* samples[2] = {first.data(), second.data()};
  const int32_t counts[2] = {static_cast<int32_t>(first.size()), static_cast<int32_t>(second.size())};
  const Loaded loaded(m);
  ASSERT_EQ(loaded.model()->ops->run_batch(loaded.session(), samples, counts, 2, nullptr), TRANSCRIBE_OK);

  const int64_t T = 9;
  std::vector<ExpectedDump> table = {{"enc.pre_encode.out", "encoder.pre_encode", {2, T, m.d}}};
  for (int l = 0; l < m.layers; ++l)
    table.push_back({"enc.block." + std::to_string(l) + ".out", "encoder.block.bisect", {2, T, m.d}});
  for (const char* b : {"b0", "b1"}) {
    table.push_back({std::string("dec.enc_out.") + b, "decoder.enc_out", {T, m.d}});
    table.push_back({std::string("dec.enc_out_prompted.") + b, "decoder.enc_out_prompted", {T, m.d}});
  }
  speech_test::expect_dumps(*dumps, table);
  // Each utterance's slice is its own: the second follows the first in the last layer's output.
  const std::vector<float> last = read_dump(*dumps, "enc.block.1.out").values;
  ASSERT_EQ(last.size(), static_cast<size_t>(2 * T * m.d));
  EXPECT_EQ(read_dump(*dumps, "dec.enc_out.b1").values,
            std::vector<float>(last.begin() + T * m.d, last.end()));
}

}  // namespace
