// The qwen3_asr graphs against plain double-precision references of the same tiny network
// (differences relative to the reference's largest value): the chunk plan and positions;
// the encoder for one utterance and for a batch; the prefill logits, the step after it and
// the batched prefill; and the builders' refusals.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm.h"
#include "speech/include/transcribe.h"
#include "speech/models/qwen3_asr/decoder_graphs.h"
#include "speech/models/qwen3_asr/encoder.h"
#include "speech/models/qwen3_asr/model.h"
#include "speech/models/qwen3_asr/session.h"
#include "tests/speech/kit/audio_prompts.h"
#include "tests/speech/kit/batched_cache.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/mel_features.h"
#include "tests/speech/models/qwen3_asr/qwen3_asr_fixture.h"
#include "tests/speech/models/qwen3_asr/reference.h"

namespace {

using qwen3_asr_test::Rows;
using qwen3_asr_test::TinyQwenAsr;
using transcribe::qwen3_asr::QwenAsrModel;
using transcribe::qwen3_asr::QwenAsrSession;
namespace qa = transcribe::qwen3_asr;

using Loaded = speech_test::ScheduledSession<QwenAsrModel, QwenAsrSession, qa::ensure_scheduler>;

using speech_test::read;

using speech_test::upload;

// Band-major features of the test audio.
std::vector<float> features(const QwenAsrModel& m, double seconds, int& frames, uint32_t seed = 3) {
  // Uses the loaded model's own frontend, so the graph and the reference start from the same
  // values. Band-major means all frames of the first bin, then all of the second; `frames`
  // receives the frame count.
  return speech_test::band_major_features(*m.frontend, qwen3_asr_test::test_audio(seconds, seed), frames);
}

// A chunk is 2 * n_window frames, and the token counts agree with halving three times, rounding
// up. For 250 frames and a window of 50 the chunks are 100, 100 and 50: 100 gives 50, 25, 13 and
// 50 gives 25, 13, 7, so 13 + 13 + 7 = 33 tokens are valid out of 3 * 13 = 39. No frames or a zero
// window yields an all-zero plan instead of a division by zero.
TEST(QwenAsrChunkPlan, CutsFramesIntoChunks) {
  struct Case {
    int32_t frames;
    int32_t n_window;
    int32_t n_chunks, last_frames, tokens_per_chunk, last_tokens, padded, valid;
  };
  const Case cases[] = {
      {250, 50, 3, 50, 13, 7, 39, 33}, {200, 50, 2, 100, 13, 13, 26, 26}, {1, 50, 1, 1, 13, 1, 13, 1},
      {51, 10, 3, 11, 3, 2, 9, 8},     {0, 50, 0, 0, 0, 0, 0, 0},         {100, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    transcribe::qwen3_asr::QwenAsrHParams hp;
    hp.n_window = c.n_window;
    const qa::QwenAsrChunkPlan p = qa::make_chunk_plan(c.frames, hp);
    EXPECT_EQ(p.n_chunks, c.n_chunks);
    EXPECT_EQ(p.last_frames, c.last_frames);
    EXPECT_EQ(p.tokens_per_chunk, c.tokens_per_chunk);
    EXPECT_EQ(p.last_tokens, c.last_tokens);
    EXPECT_EQ(p.padded_tokens, c.padded);
    EXPECT_EQ(p.valid_tokens, c.valid);
  }
}

// Six frames make one full chunk and one with two frames. Within a chunk the bins follow one
// another, so bin 0 of the second chunk is 5, 6, 0, 0 and bin 1 is 15, 16, 0, 0.
TEST(QwenAsrChunkPlan, PacksChunksBinByBinWithZerosPastTheEnd) {
  transcribe::qwen3_asr::QwenAsrHParams hp;
  hp.n_window = 2;
  const qa::QwenAsrChunkPlan p = qa::make_chunk_plan(6, hp);                  // chunks of 4 frames
  const std::vector<float> mel = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};  // 2 bins x 6 frames
  // Filled with -1 so that the zeros of the padding must have been written by the packing itself.
  std::vector<float> out(16, -1.0f);
  qa::pack_mel_chunks(mel.data(), 2, 6, p, out.data());
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 11, 12, 13, 14, 5, 6, 0, 0, 15, 16, 0, 0}));
}

TEST(QwenAsrPositions, SinesThenCosines) {
  const std::vector<float> t = qa::sinusoid_positions(8, 3, 10000.0);
  ASSERT_EQ(t.size(), 24u);
  // The divisor is half the width minus one, 8 / 2 - 1 = 3, so the four rates run from 1 down to
  // exactly 1/10000.
  const double inc = std::log(10000.0) / 3;
  for (int p = 0; p < 3; ++p)
    for (int j = 0; j < 4; ++j) {
      EXPECT_NEAR(t[static_cast<size_t>(p * 8 + j)], std::sin(p * std::exp(-inc * j)), 1e-6);
      EXPECT_NEAR(t[static_cast<size_t>(p * 8 + 4 + j)], std::cos(p * std::exp(-inc * j)), 1e-6);
    }
  // An odd width cannot be split into sines and cosines; the table keeps its full size of 7 * 2
  // values but holds zeros.
  EXPECT_EQ(qa::sinusoid_positions(7, 2, 10000.0), std::vector<float>(14, 0.0f));
  EXPECT_EQ(qa::sinusoid_positions(8, 0, 10000.0).size(), 0u);
}

// One encoder run. `matrix_type` is the ggml type of the weight matrices, `flash` picks the
// attention path, and `tolerance` bounds the error relative to the reference's largest value, so
// it depends on both.
struct EncoderCase {
  const char* name;
  int matrix_type;
  bool flash;
  double seconds;  // 0.25 s: 51 frames in chunks of 20, 20 and 11
  double tolerance;
};

class QwenAsrEncoderGraphTest : public ::testing::TestWithParam<EncoderCase> {};

// Follows the order each graph test here needs: a new context, build, allocate, upload the inputs,
// compute, read. The inputs have no storage before the allocation, so uploading earlier would have
// nowhere to write.
TEST_P(QwenAsrEncoderGraphTest, MatchesTheReference) {
  const EncoderCase& c = GetParam();
  TinyQwenAsr tiny;
  tiny.matrix_type = c.matrix_type;
  tiny.random_decoder = true;
  Loaded l(tiny);
  QwenAsrSession& s = l.session();
  const QwenAsrModel& m = l.model();
  int frames = 0;
  const std::vector<float> mel = features(m, c.seconds, frames);
  const qa::QwenAsrChunkPlan plan = qa::make_chunk_plan(frames, m.hparams);
  ASSERT_EQ(qa::new_compute_ctx(s, 16), TRANSCRIBE_OK);
  const qa::QwenAsrEncoderGraph g = qa::build_encoder_graph(s.graph_ctx, m.weights, m.hparams, plan, c.flash);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(qa::allocate_graph(s, g.graph));
  // Room for each chunk at full length over 16 bins, including the padding of a short last chunk.
  std::vector<float> packed(static_cast<size_t>(plan.chunk_frames) * 16 * static_cast<size_t>(plan.n_chunks));
  qa::pack_mel_chunks(mel.data(), 16, frames, plan, packed.data());
  upload(g.mel_in, packed);
  // The table is only one chunk long, at the encoder width of 8, so positions count from 0 within
  // a chunk rather than along the utterance.
  upload(g.pos_emb_in, qa::sinusoid_positions(8, plan.tokens_per_chunk, 10000.0));
  upload(g.attn_mask_in, qa::full_attention_mask(plan));
  ASSERT_EQ(qa::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  EXPECT_EQ(g.output->ne[0], 32);
  // The padding tokens must be gone from the output: 51 frames in chunks of 20, 20 and 11 give 3 +
  // 3 + 2 = 8 rows, not the padded 9.
  EXPECT_EQ(g.output->ne[1], plan.valid_tokens);
  EXPECT_NE(g.block_last_out, nullptr);
  EXPECT_LT(qwen3_asr_test::relative_error(read(g.output),
                                           qwen3_asr_test::reference_audio_embeddings(m, mel, frames)),
            c.tolerance);
}

// The bounds follow the arithmetic: plain softmax on F32 weights stays closest to the
// double-precision reference, flash attention gets more room, and F16 weights get the most.
INSTANTIATE_TEST_SUITE_P(
    Cases, QwenAsrEncoderGraphTest,
    ::testing::Values(EncoderCase{"f32_softmax_three_chunks", GGML_TYPE_F32, false, 0.25, 1e-4},
                      EncoderCase{"f32_flash_three_chunks", GGML_TYPE_F32, true, 0.25, 3e-3},
                      EncoderCase{"f32_softmax_whole_chunks", GGML_TYPE_F32, false, 0.2375, 1e-4},
                      EncoderCase{"f16_softmax_one_chunk", GGML_TYPE_F16, false, 0.05, 3e-2}),
    speech_test::CaseName());

// The middle utterance has no audio. It must be marked invalid and left empty without failing the
// batch or shifting its neighbours' results, so output slots keep the input order.
TEST(QwenAsrEncoderGraph, BatchedUtterancesMatchTheirReferences) {
  TinyQwenAsr tiny;
  tiny.matrix_type = GGML_TYPE_F32;
  tiny.random_decoder = true;
  Loaded l(tiny);
  QwenAsrSession& s = l.session();
  const QwenAsrModel& m = l.model();
  const std::vector<float> a = qwen3_asr_test::test_audio(0.25, 1), b = qwen3_asr_test::test_audio(0.1, 2);
  const float* samples[] = {a.data(), nullptr, b.data()};
  const int32_t counts[] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(b.size())};
  std::vector<uint8_t> valid;
  std::vector<std::vector<float>> embeddings;
  std::vector<int32_t> t_enc;
  int64_t mel_us = 0, enc_us = 0;
  ASSERT_EQ(qa::encode_all_batched(s, m, samples, counts, 3, valid, embeddings, t_enc, mel_us, enc_us),
            TRANSCRIBE_OK);
  EXPECT_EQ(valid, (std::vector<uint8_t>{1, 0, 1}));
  const std::vector<float>* audio[] = {&a, nullptr, &b};
  for (int u : {0, 2}) {
    SCOPED_TRACE(u);
    std::vector<float> mel;
    int bins = 0, frames = 0;
    ASSERT_EQ(m.frontend->compute(audio[u]->data(), audio[u]->size(), mel, bins, frames, 1), TRANSCRIBE_OK);
    // Each reference is computed from its utterance alone, so padding or neighbours leaking into
    // the batched encoder would show as an error.
    const Rows want = qwen3_asr_test::reference_audio_embeddings(m, mel, frames);
    // The reference is one flat list of rows 32 wide, hence the row count times 32.
    EXPECT_EQ(static_cast<size_t>(t_enc[static_cast<size_t>(u)]) * 32, want.size());
    EXPECT_LT(qwen3_asr_test::relative_error(embeddings[static_cast<size_t>(u)], want), 1e-4);
  }
  EXPECT_TRUE(embeddings[1].empty());
}

// A null pointer makes a slot unusable even with a count of 5. Having nothing to encode is not an
// error: the call succeeds with both flags at 0.
TEST(QwenAsrEncoderGraph, BatchWithoutAnyUsableUtteranceBuildsNothing) {
  TinyQwenAsr tiny;
  tiny.random_decoder = true;
  Loaded l(tiny);
  QwenAsrSession& s = l.session();
  const float* samples[] = {nullptr, nullptr};
  const int32_t counts[] = {0, 5};
  std::vector<uint8_t> valid;
  std::vector<std::vector<float>> embeddings;
  std::vector<int32_t> t_enc;
  int64_t mel_us = 0, enc_us = 0;
  // An unchanged context pointer afterwards is the sign that no graph was prepared.
  ggml_context* before = s.graph_ctx;
  ASSERT_EQ(
      qa::encode_all_batched(s, l.model(), samples, counts, 2, valid, embeddings, t_enc, mel_us, enc_us),
      TRANSCRIBE_OK);
  EXPECT_EQ(valid, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(s.graph_ctx, before);
}

// A prompt of 4 tokens, n_audio random audio rows and a suffix.
using Prompt = speech_test::AudioPrompt;

// Must equal the number of ids that make_prompt() puts before the audio, because the graphs and
// the references both use it to find the first audio row.
constexpr int kPrefix = 4;

// The ids are the four prefix tokens, `n_audio` audio pads and the suffix. The random rows that
// take the place of the pads are as wide as the decoder's hidden size, and the seed makes them
// repeatable.
Prompt make_prompt(const QwenAsrModel& m, int n_audio, const std::vector<int32_t>& suffix, uint32_t seed) {
  using namespace qwen3_asr_test;
  return speech_test::make_audio_prompt({kImStart, kUser, kNewline, kAudioStart}, kAudioPad, n_audio, suffix,
                                        m.hparams.hidden_size, seed);
}

// One decoder run. The session's flash choice and the graph's `use_flash` are separate: the first
// decides how the cache is stored, the second which attention the graph computes.
struct PrefillCase {
  const char* name;
  int32_t flash_attn;  // session choice: the cache's element type
  bool use_flash;
  bool last_only;
  double tolerance;
};

class QwenAsrPrefillTest : public ::testing::TestWithParam<PrefillCase> {};

// Checks two things in turn: the prefill's own logits, then a single step that can only be right
// if the prefill left correct keys and values in the cache.
TEST_P(QwenAsrPrefillTest, LogitsAndTheNextStepMatchTheReference) {
  using namespace qwen3_asr_test;
  const PrefillCase& c = GetParam();
  TinyQwenAsr tiny;
  tiny.matrix_type = GGML_TYPE_F32;
  tiny.random_decoder = true;
  Loaded l(tiny, c.flash_attn);
  QwenAsrSession& s = l.session();
  const QwenAsrModel& m = l.model();
  // 4 prefix tokens, 7 audio rows and 6 suffix tokens make T = 17, which leaves T - kPrefix - 7 =
  // 6 as the suffix length given to the builder.
  const Prompt p = make_prompt(m, 7, {kAudioEnd, kImEnd, kNewline, kImStart, kAssistant, kNewline}, 5);
  const int T = static_cast<int>(p.ids.size());
  ASSERT_EQ(qa::new_compute_ctx(s, 32), TRANSCRIBE_OK);
  const uint32_t flags =
      (c.use_flash ? qa::kPrefillFlash : 0u) | (c.last_only ? qa::kPrefillLastRowOnly : 0u);
  const qa::QwenAsrPrefillGraph g = qa::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T,
                                                            p.n_audio, kPrefix, T - kPrefix - 7, flags);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(qa::allocate_graph(s, g.graph));
  speech_test::upload_prefill(g, p.ids, std::vector<float>(p.audio.begin(), p.audio.end()));
  ASSERT_EQ(qa::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  // The reference is the logits of the last prompt token in each case, whether or not the graph
  // was told to compute the last row only. They are read before the next compute context is made.
  EXPECT_LT(relative_error(read(g.logits),
                           reference_last_logits(m, reference_prompt_rows(m, p.ids, kPrefix, p.audio))),
            c.tolerance);

  // One step after the prompt, reading the cache the prefill filled.
  const int32_t next = kLanguage;
  // The number of cache cells the step looks at. It may exceed the 17 filled ones, but not the
  // capacity of the cache.
  const int32_t P = 1024;
  // The step gets a context of its own; the keys and values live in s.kv, outside it, and so carry
  // over from the prefill.
  ASSERT_EQ(qa::new_compute_ctx(s, 8), TRANSCRIBE_OK);
  const qa::QwenAsrStepGraph st =
      qa::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, P, c.use_flash);
  ASSERT_NE(st.graph, nullptr);
  ASSERT_TRUE(qa::allocate_graph(s, st.graph));
  // The new token goes to position T = 17, straight after the prompt's positions 0 to 16.
  speech_test::upload_step(st, next, T, P);
  ASSERT_EQ(qa::compute_graph(s, st.graph), GGML_STATUS_SUCCESS);
  std::vector<int32_t> extended = p.ids;
  extended.push_back(next);
  // Recomputed from the first token over all 18, without any cache, so it is independent of what
  // the prefill stored.
  const Rows want = reference_last_logits(m, reference_prompt_rows(m, extended, kPrefix, p.audio));
  EXPECT_LT(relative_error(read(st.logits), want), c.tolerance);
  speech_test::expect_argmax_of(st.argmax, want);
}

// The third case pairs an F32 cache with flash attention, which separates the error of the
// attention path from that of the F16 cache in the first case.
INSTANTIATE_TEST_SUITE_P(
    Cases, QwenAsrPrefillTest,
    ::testing::Values(PrefillCase{"flash_f16_cache_last_row", TRANSCRIBE_FLASH_AUTO, true, true, 2e-2},
                      PrefillCase{"softmax_f32_cache_all_rows", TRANSCRIBE_FLASH_OFF, false, false, 1e-4},
                      PrefillCase{"flash_f32_cache_all_rows", TRANSCRIBE_FLASH_OFF, true, false, 1e-3}),
    speech_test::CaseName());

// Two prompts of different length share one graph, and each must give the logits it would give
// alone.
TEST(QwenAsrPrefillBatched, EachUtteranceMatchesItsReference) {
  using namespace qwen3_asr_test;
  TinyQwenAsr tiny;
  tiny.matrix_type = GGML_TYPE_F32;
  tiny.random_decoder = true;
  Loaded l(tiny, TRANSCRIBE_FLASH_OFF);
  QwenAsrSession& s = l.session();
  const QwenAsrModel& m = l.model();
  const std::vector<Prompt> prompts = {make_prompt(m, 7, {kAudioEnd, kImEnd, kNewline}, 5),
                                       make_prompt(m, 3, {kAudioEnd, kImEnd, kNewline, kAssistant}, 6)};
  // The prompts have 4 + 7 + 3 = 14 and 4 + 3 + 4 = 11 tokens. T is the longer one, so the second
  // is padded by three, and the 7 passed to the builder is likewise the larger audio length.
  const int n = 2, T = 14, H = m.hparams.hidden_size, V = m.hparams.vocab_size;
  transcribe::causal_lm::KvCache kv;
  // This cache belongs to the test rather than the session, with 64 positions for each of two
  // utterances, and is released at the end.
  ASSERT_TRUE(speech_test::init_batched_cache(kv, m, 64, n, 0));
  ASSERT_EQ(qa::new_compute_ctx(s, 32), TRANSCRIBE_OK);
  const qa::QwenAsrPrefillGraphBatched g =
      qa::build_prefill_graph_batched(s.graph_ctx, m.weights, m.hparams, kv, T, 7, n, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(qa::allocate_graph(s, g.graph));
  speech_test::upload_batched_prefill(g, speech_test::batched_prefill_inputs(prompts, T, kPrefix, H));
  ASSERT_EQ(qa::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> logits = read(g.logits);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // The logits lie utterance after utterance, V values each. For the shorter prompt they must
    // come from its own last token, not from the padding behind it, as its reference knows no
    // padding.
    const std::vector<float> mine(logits.begin() + i * V, logits.begin() + (i + 1) * V);
    const Rows want =
        reference_last_logits(m, reference_prompt_rows(m, prompts[i].ids, kPrefix, prompts[i].audio));
    EXPECT_LT(relative_error(mine, want), 1e-3);
  }
  transcribe::causal_lm::kv_free(kv);
}

// For bad arguments a builder must return a null graph and log an error, not abort. Most cases
// keep the other arguments consistent, so that the intended check is the one that answers.
TEST(QwenAsrGraphs, BuildersRefuseInconsistentGeometry) {
  TinyQwenAsr tiny;
  Loaded l(tiny);
  QwenAsrSession& s = l.session();
  const QwenAsrModel& m = l.model();
  // Holds 64 positions for 2 utterances; the batched cases are measured against these two numbers.
  transcribe::causal_lm::KvCache batched;
  ASSERT_TRUE(speech_test::init_batched_cache(batched, m, 64, 2, 1));
  transcribe::causal_lm::KvCache empty;
  qa::QwenAsrChunkPlan none;
  struct Case {
    const char* message;
    std::function<ggml_cgraph*()> build;
  };
  // The lambdas capture by reference, so each reads s.graph_ctx when it is called and gets the
  // context made for its own case in the loop below.
  const std::vector<Case> cases = {
      {"qwen3_asr encoder: invalid arg (ctx=",
       [&] { return qa::build_encoder_graph(s.graph_ctx, m.weights, m.hparams, none, false).graph; }},
      {"qwen3_asr encoder(batched): invalid arg (n_chunks_max=0, n_batch=2)",
       [&] { return qa::build_encoder_graph_batched(s.graph_ctx, m.weights, m.hparams, 0, 2, false).graph; }},
      {"qwen3_asr decoder: invalid arg (T_prompt=0, T_enc=5)",
       [&] { return qa::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 0, 5, 3, 2, 1).graph; }},
      {"qwen3_asr decoder: prefix_len(3) + T_enc(5) + suffix_len(2) != T_prompt(11)",
       [&] {
         // 3 + 5 + 2 is 10, one short of the 11 given.
         return qa::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 11, 5, 3, 2, 1).graph;
       }},
      {"qwen3_asr decoder: kv_cache not initialized",
       [&] {
         // Here the lengths do add up to 10, so the refusal can only come from the cache.
         return qa::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, empty, 10, 5, 3, 2, 1).graph;
       }},
      {"qwen3_asr decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048",
       [&] {
         // 3 + 2044 + 2 = 2049 passes the length check and goes one past the capacity.
         return qa::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 2049, 2044, 3, 2, 1).graph;
       }},
      {"qwen3_asr step: invalid arg (max_n_kv=0)",
       [&] { return qa::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 0, true).graph; }},
      {"qwen3_asr step: kv_cache not initialized",
       [&] { return qa::build_step_graph(s.graph_ctx, m.weights, m.hparams, empty, 8, true).graph; }},
      {"qwen3_asr step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048",
       [&] { return qa::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4096, true).graph; }},
      {"qwen3_asr prefill(batched): invalid arg (T_prompt_max=8, T_enc_max=0, n_batch=2)",
       [&] {
         return qa::build_prefill_graph_batched(s.graph_ctx, m.weights, m.hparams, batched, 8, 0, 2, true)
             .graph;
       }},
      {"qwen3_asr prefill(batched): kv_cache mismatch",
       [&] {
         // Three utterances against a cache made for two.
         return qa::build_prefill_graph_batched(s.graph_ctx, m.weights, m.hparams, batched, 8, 5, 3, true)
             .graph;
       }},
      {"qwen3_asr prefill(batched): requires use_flash",
       [&] {
         // Same lengths and a matching batch of two; only the flash flag is off, which the batched
         // builders do not accept.
         return qa::build_prefill_graph_batched(s.graph_ctx, m.weights, m.hparams, batched, 8, 5, 2, false)
             .graph;
       }},
      {"qwen3_asr prefill(batched): T_prompt_max=65 > n_ctx=64",
       [&] {
         // One position more than the cache holds.
         return qa::build_prefill_graph_batched(s.graph_ctx, m.weights, m.hparams, batched, 65, 5, 2, true)
             .graph;
       }},
      {"qwen3_asr step(batched): invalid arg (max_n_kv=8, n_batch=0)",
       [&] {
         return qa::build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, batched, 8, 0, true).graph;
       }},
      {"qwen3_asr step(batched): kv_cache not initialized",
       [&] {
         return qa::build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, empty, 8, 2, true).graph;
       }},
      {"qwen3_asr step(batched): kv_cache.n_batch=2 != 3",
       [&] {
         return qa::build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, batched, 8, 3, true).graph;
       }},
      {"qwen3_asr step(batched): max_n_kv=128 exceeds n_ctx=64",
       [&] {
         return qa::build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, batched, 128, 2, true).graph;
       }},
      {"qwen3_asr step(batched): requires use_flash",
       [&] {
         // The window of 8 and the batch of 2 both fit the cache, which leaves the missing flash
         // flag as the reason.
         return qa::build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, batched, 8, 2, false).graph;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    speech_test::LogCapture log;
    // A new context for each case, so that nothing an earlier builder placed there is carried
    // along.
    ASSERT_EQ(qa::new_compute_ctx(s, 32), TRANSCRIBE_OK);
    EXPECT_EQ(c.build(), nullptr);
    // The level is checked along with the text: a refusal must be logged as an error.
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR));
  }
  transcribe::causal_lm::kv_free(batched);
}

// With a single layer the first block is also the last. It is then exposed once, as block0_out,
// and the pointer for the last block stays null, so users of that pointer must test it.
TEST(QwenAsrGraphs, OneLayerDecoderTapsOnlyItsFirstBlock) {
  TinyQwenAsr tiny;
  tiny.dec_layers = 1;
  tiny.enc_layers = 1;
  Loaded l(tiny);
  QwenAsrSession& s = l.session();
  const QwenAsrModel& m = l.model();
  ASSERT_EQ(qa::new_compute_ctx(s, 32), TRANSCRIBE_OK);
  // A prompt made of audio only, 0 + 8 + 0 = 8, is accepted: prefix and suffix may both be empty.
  const qa::QwenAsrPrefillGraph g =
      qa::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 8, 8, 0, 0, 1);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_NE(g.block0_out, nullptr);
  EXPECT_EQ(g.last_out, nullptr);
  // The decoder graph's tensors belong to the previous context, so its checks come before this
  // call.
  ASSERT_EQ(qa::new_compute_ctx(s, 16), TRANSCRIBE_OK);
  transcribe::qwen3_asr::QwenAsrHParams hp = m.hparams;
  // 40 frames fill two chunks of 20 exactly. The graph is only built, not run, as the pointers are
  // all that is checked.
  const qa::QwenAsrEncoderGraph e =
      qa::build_encoder_graph(s.graph_ctx, m.weights, hp, qa::make_chunk_plan(40, hp), false);
  ASSERT_NE(e.graph, nullptr);
  EXPECT_NE(e.block0_out, nullptr);
  EXPECT_EQ(e.block_last_out, nullptr);
}

}  // namespace
