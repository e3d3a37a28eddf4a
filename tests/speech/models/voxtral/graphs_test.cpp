// The voxtral graphs against plain double-precision references of the same tiny network
// (differences relative to the reference's largest value): the encoder and projector, one
// chunk and several at once; the prefill logits in one graph, in chunks and for several
// prompts at once; the step graph after a prefill; and the builders' refusals.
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
#include "speech/models/voxtral/graphs.h"
#include "speech/models/voxtral/model.h"
#include "speech/models/voxtral/run.h"
#include "speech/models/voxtral/session.h"
#include "tests/speech/kit/audio_prompts.h"
#include "tests/speech/kit/batched_cache.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/mel_features.h"
#include "tests/speech/models/voxtral/reference.h"
#include "tests/speech/models/voxtral/voxtral_fixture.h"

namespace {

using transcribe::voxtral::VoxtralModel;
using transcribe::voxtral::VoxtralSession;
using voxtral_test::Rows;
using voxtral_test::TinyVoxtral;
namespace vx = transcribe::voxtral;

using Loaded = speech_test::ScheduledSession<VoxtralModel, VoxtralSession, vx::ensure_scheduler>;

using speech_test::read;

// Band-major features of `chunks` chunks of the test audio.
std::vector<float> features(const VoxtralModel& m, int chunks, int& frames) {
  // The length is in seconds, 0.1 for each chunk, which is 1600 samples at 16 kHz.
  std::vector<float> audio = voxtral_test::test_audio(0.1 * chunks);
  // Makes the length exact: 0.1 * 3 is not exactly 0.3 in floating point, so the sample count
  // could be off by one. Three chunks give 4800 samples.
  audio.resize(static_cast<size_t>(chunks) * 1600, 0.0f);
  // frames receives the total number of frames, which callers need as the stride for picking a
  // chunk out of the band-major matrix.
  return speech_test::band_major_features(*m.frontend, audio, frames);
}

using speech_test::frame_major;

// Each case has its own tolerance, because the attention kernel and the element type decide how
// closely the graph can follow a double-precision reference.
struct EncoderCase {
  const char* name;
  int matrix_type;
  bool flash;
  double tolerance;
};

class VoxtralEncoderGraphTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(VoxtralEncoderGraphTest, MatchesTheReference) {
  const EncoderCase& c = GetParam();
  TinyVoxtral tiny;
  tiny.matrix_type = c.matrix_type;
  tiny.random_decoder = true;
  Loaded l(tiny);
  VoxtralSession& s = l.session();
  int total = 0;
  const std::vector<float> mel = features(l.model(), 1, total);
  // Starts a new context in s.graph_ctx for the graph's descriptions. Tensors of an earlier graph
  // must not be used after this.
  ASSERT_TRUE(vx::new_compute_ctx(s, 32u << 20));
  const vx::VoxtralEncoderGraph g =
      vx::build_encoder_graph(s.graph_ctx, l.model().weights, l.model().hparams, 20, c.flash);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_EQ(g.block_outputs.size(), 2u);
  // Allocation comes before the upload, since g.mel has no memory until then.
  ASSERT_TRUE(vx::allocate_graph(s, g.graph));
  // Takes frames 0 to 19 of the 16 bands and turns them to frame-major order, which the graph
  // wants. The reference below reads the band-major matrix itself, with the same start and count.
  const std::vector<float> input = frame_major(mel, 16, total, 0, 20);
  ggml_backend_tensor_set(g.mel, input.data(), 0, input.size() * sizeof(float));
  ASSERT_EQ(vx::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  // 20 mel frames become 10 encoder positions, and the projector joins these in pairs to 5 audio
  // rows of width 32.
  EXPECT_EQ(g.output->ne[0], 32);
  EXPECT_EQ(g.output->ne[1], 5);
  EXPECT_EQ(g.enc_out->ne[1], 10);
  EXPECT_LT(voxtral_test::relative_error(
                read(g.output), voxtral_test::reference_audio_embeddings(l.model(), mel, total, 0, 20)),
            c.tolerance);
}

// Plain softmax on F32 matrices comes closest, at 1e-4. Flash attention gets 2e-3, and
// half-precision matrices need 3e-2.
INSTANTIATE_TEST_SUITE_P(Cases, VoxtralEncoderGraphTest,
                         ::testing::Values(EncoderCase{"f32_flash", GGML_TYPE_F32, true, 2e-3},
                                           EncoderCase{"f32_softmax", GGML_TYPE_F32, false, 1e-4},
                                           EncoderCase{"f16_flash", GGML_TYPE_F16, true, 3e-2}),
                         speech_test::CaseName());

TEST(VoxtralEncoderGraph, BatchedChunksMatchTheReferenceChunkByChunk) {
  TinyVoxtral tiny;
  tiny.matrix_type = GGML_TYPE_F32;
  tiny.random_decoder = true;
  Loaded l(tiny);
  VoxtralSession& s = l.session();
  int total = 0;
  const std::vector<float> mel = features(l.model(), 3, total);
  std::vector<float> input;
  for (int c = 0; c < 3; ++c) {
    // Chunk c starts at frame 20 * c, and its 20 * 16 = 320 values follow those of the chunk
    // before, so the input holds 960 values in all.
    const std::vector<float> one = frame_major(mel, 16, total, c * 20, 20);
    input.insert(input.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(vx::new_compute_ctx(s, 64u << 20));
  const vx::VoxtralEncoderBatchGraph g =
      vx::build_encoder_graph_batched(s.graph_ctx, l.model().weights, l.model().hparams, 20, 3, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(vx::allocate_graph(s, g.graph));
  ggml_backend_tensor_set(g.mel, input.data(), 0, input.size() * sizeof(float));
  ASSERT_EQ(vx::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> out = read(g.output);
  // Three chunks of 5 rows, 32 wide, make 480 values.
  ASSERT_EQ(out.size(), 3u * 5 * 32);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    // 5 * 32 = 160 values per chunk, so chunk 1 is the range from 160 up to 320.
    const std::vector<float> part(out.begin() + c * 160, out.begin() + (c + 1) * 160);
    // The reference encodes this chunk alone. If attention reached across chunks in the batch, the
    // values would differ.
    EXPECT_LT(voxtral_test::relative_error(
                  part, voxtral_test::reference_audio_embeddings(l.model(), mel, total, c * 20, 20)),
              2e-3);
  }
}

TEST(VoxtralEncoderGraph, RefusesFrameCountsItCannotEncode) {
  TinyVoxtral tiny;
  tiny.random_decoder = true;
  Loaded l(tiny);
  VoxtralSession& s = l.session();
  struct Case {
    int frames;
    bool batched;
    bool flash;
    const char* message;
  };
  // The frame count must be positive and even, and half of it must equal the 10 source positions:
  // 18 gives 9 and 22 gives 11. The batched builder also refuses to work without flash attention,
  // even with a valid count of 20.
  const Case cases[] = {
      {21, false, true, "voxtral encoder: invalid n_mel_frames=21 (must be positive even)"},
      {0, false, true, "voxtral encoder: invalid n_mel_frames=0 (must be positive even)"},
      {18, false, true,
       "voxtral encoder: T_enc=9 != max_source_positions=10 (mel must be padded to 20 frames)"},
      {20, true, false, "voxtral encoder(batched): invalid arg (n_mel_frames=20, n_chunks=2, use_flash=0)"},
      {22, true, true, "voxtral encoder(batched): T_enc=11 != max_source_positions=10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture per case, so that a message logged by an earlier case cannot satisfy this one.
    speech_test::LogCapture log;
    ASSERT_TRUE(vx::new_compute_ctx(s, 32u << 20));
    // Just the builders run here. They have to refuse before there is a graph to allocate or
    // compute.
    ggml_cgraph* graph = c.batched ? vx::build_encoder_graph_batched(s.graph_ctx, l.model().weights,
                                                                     l.model().hparams, c.frames, 2, c.flash)
                                         .graph
                                   : vx::build_encoder_graph(s.graph_ctx, l.model().weights,
                                                             l.model().hparams, c.frames, c.flash)
                                         .graph;
    EXPECT_EQ(graph, nullptr);
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR));
  }
}

// A prompt of 3 control tokens, n_audio random audio rows and a suffix of words.
using Prompt = speech_test::AudioPrompt;

// The three control tokens put the first audio row at position 3, the number that the tests pass
// on as the prefix length. With 10 audio rows and a suffix of 2 words the prompt has 3 + 10 + 2 =
// 15 positions. The seed keeps the random audio rows the same from run to run.
Prompt make_prompt(const VoxtralModel& m, int n_audio, const std::vector<int32_t>& suffix, uint32_t seed) {
  return speech_test::make_audio_prompt({voxtral_test::kBos, voxtral_test::kInst, voxtral_test::kBeginAudio},
                                        voxtral_test::kAudio, n_audio, suffix, m.hparams.hidden_size, seed);
}

// The rows are stored one after another, so the last vocab values are the logits of the final
// position. There must be at least one full row.
Rows last_row(const Rows& logits, int vocab) {
  return Rows(logits.end() - vocab, logits.end());
}

struct PrefillCase {
  const char* name;
  // Separate from use_flash on purpose: this picks F16 or F32 for the cache and the next field
  // picks the attention kernel, so a case can run flash attention over an F32 cache.
  int32_t flash_attn;  // session choice: the cache's element type
  bool use_flash;
  // Has an effect on the single graph alone; prefill_chunked is not given it.
  bool last_only;
  int32_t chunk;  // 0: one graph
  double tolerance;
};

class VoxtralPrefillTest : public ::testing::TestWithParam<PrefillCase> {};

TEST_P(VoxtralPrefillTest, LogitsAndTheNextStepMatchTheReference) {
  const PrefillCase& c = GetParam();
  TinyVoxtral tiny;
  tiny.matrix_type = GGML_TYPE_F32;
  tiny.random_decoder = true;
  Loaded l(tiny, c.flash_attn);
  VoxtralSession& s = l.session();
  const VoxtralModel& m = l.model();
  // prefill_chunked takes no flash argument, so the choice travels in the session. The single
  // graph gets the same value as a parameter.
  s.decoder_use_flash = c.use_flash;
  const Prompt p = make_prompt(m, 10, {voxtral_test::kInstEnd, voxtral_test::kTranscribe}, 5);
  // prefill_chunked is not passed the audio rows either and finds them here; the single-graph path
  // uploads them from here itself.
  s.audio_embd.assign(p.audio.begin(), p.audio.end());
  const int T = static_cast<int>(p.ids.size());
  std::vector<float> logits;
  if (c.chunk > 0) {
    // The 15 positions do not divide by 4, so that case also covers a shorter chunk of 3 at the
    // end, while chunks of 3 come out even.
    ASSERT_EQ(vx::prefill_chunked(s, m, p.ids, 3, p.n_audio, c.chunk, logits), TRANSCRIBE_OK);
  } else {
    ASSERT_TRUE(vx::new_compute_ctx(s, 64u << 20));
    // The segment lengths must add up to T: prefix 3, audio 10, suffix 2.
    const vx::VoxtralPrefillGraph g = vx::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T,
                                                              p.n_audio, 3, 2, c.use_flash, c.last_only);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(vx::allocate_graph(s, g.graph));
    speech_test::upload_prefill(g, p.ids, s.audio_embd);
    ASSERT_EQ(vx::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
    logits = read(g.logits);
  }
  // Token embeddings for the whole prompt, with the audio rows put in from position 3 on.
  Rows rows = voxtral_test::reference_prompt_rows(m, p.ids, 3, p.audio);
  const int V = m.hparams.vocab_size;
  // Compares the logits of the last prompt position, the ones that decide the first generated
  // token.
  EXPECT_LT(
      voxtral_test::relative_error(logits, last_row(voxtral_test::reference_decoder_logits(m, rows), V)),
      c.tolerance);

  // One step after the prompt, reading the cache the prefill filled.
  const int32_t next = voxtral_test::kThe;
  // Replaces the prefill's graph context. The keys and values live in s.kv, outside that context,
  // so the step still finds them.
  ASSERT_TRUE(vx::new_compute_ctx(s, 16u << 20));
  // The number of cache positions the step graph is built to look at. It has to cover the 15
  // prompt positions plus the new one and stay within the cache's 4096.
  const int32_t P = 1024;
  const vx::VoxtralStepGraph g =
      vx::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, P, c.use_flash);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(vx::allocate_graph(s, g.graph));
  // The prompt filled positions 0 to 14, so the new token goes to position T = 15. A wrong
  // position would overwrite a prompt entry or leave a gap.
  speech_test::upload_step(g, next, T, P);
  ASSERT_EQ(vx::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  std::vector<int32_t> extended = p.ids;
  extended.push_back(next);
  // The reference has no cache and computes all 16 positions afresh. Its last row agrees with the
  // step only if the prefill left the right keys and values behind.
  rows = voxtral_test::reference_prompt_rows(m, extended, 3, p.audio);
  const Rows want = last_row(voxtral_test::reference_decoder_logits(m, rows), V);
  EXPECT_LT(voxtral_test::relative_error(read(g.logits), want), c.tolerance);
  // The graph picks the best token itself, so its choice is checked against the reference as well
  // as the logits.
  speech_test::expect_argmax_of(g.argmax, want);
}

// The tolerance follows the cache type first: 2e-2 with an F16 cache, 1e-3 for flash attention
// over F32, and 1e-4 for softmax over F32. Cutting the prompt into chunks earns no extra
// allowance.
INSTANTIATE_TEST_SUITE_P(
    Cases, VoxtralPrefillTest,
    ::testing::Values(
        PrefillCase{"one_graph_flash_f16_cache", TRANSCRIBE_FLASH_AUTO, true, true, 0, 2e-2},
        PrefillCase{"one_graph_softmax_f32_cache", TRANSCRIBE_FLASH_OFF, false, false, 0, 1e-4},
        PrefillCase{"one_graph_flash_f32_cache_all_rows", TRANSCRIBE_FLASH_OFF, true, false, 0, 1e-3},
        PrefillCase{"chunks_of_4_flash", TRANSCRIBE_FLASH_AUTO, true, true, 4, 2e-2},
        PrefillCase{"chunks_of_3_softmax_f32_cache", TRANSCRIBE_FLASH_OFF, false, true, 3, 1e-4}),
    speech_test::CaseName());

TEST(VoxtralPrefillBatched, EachSequenceMatchesItsReference) {
  TinyVoxtral tiny;
  tiny.matrix_type = GGML_TYPE_F32;
  tiny.random_decoder = true;
  Loaded l(tiny, TRANSCRIBE_FLASH_OFF);
  VoxtralSession& s = l.session();
  const VoxtralModel& m = l.model();
  // The prompts differ in length on purpose: 3 + 10 + 2 = 15 positions against 3 + 5 + 3 = 11, so
  // the second one needs padding in both its audio and its total length.
  const std::vector<Prompt> prompts = {
      make_prompt(m, 10, {voxtral_test::kInstEnd, voxtral_test::kTranscribe}, 5),
      make_prompt(m, 5, {voxtral_test::kInstEnd, voxtral_test::kLe, voxtral_test::kTranscribe}, 6)};
  // T is the length of the longest prompt, to which the batch is padded.
  const int n = 2, T = 15, H = m.hparams.hidden_size, V = m.hparams.vocab_size;
  transcribe::causal_lm::KvCache kv;
  // A cache of its own with 64 positions for each of the n sequences, because the session's s.kv
  // is not set up by this test for a batch.
  ASSERT_TRUE(speech_test::init_batched_cache(kv, m, 64, n, 0));
  ASSERT_TRUE(vx::new_compute_ctx(s, 64u << 20));
  const vx::VoxtralPrefillBatchGraph g =
      vx::build_prefill_graph_batched(s.graph_ctx, m.weights, m.hparams, kv, T, 10, n, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(vx::allocate_graph(s, g.graph));
  speech_test::upload_batched_prefill(g, speech_test::batched_prefill_inputs(prompts, T, 3, H));
  ASSERT_EQ(vx::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> logits = read(g.logits);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // The graph returns one row of V logits per sequence, in the order of the prompts.
    const std::vector<float> mine(logits.begin() + i * V, logits.begin() + (i + 1) * V);
    // The reference sees the prompt without padding. If padded positions took part in attention,
    // the shorter prompt would miss the tolerance.
    const Rows want =
        last_row(voxtral_test::reference_decoder_logits(
                     m, voxtral_test::reference_prompt_rows(m, prompts[i].ids, 3, prompts[i].audio)),
                 V);
    EXPECT_LT(voxtral_test::relative_error(mine, want), 1e-3);
  }
  // The cache is local to this test and not part of the session, so it has to be released here.
  transcribe::causal_lm::kv_free(kv);
}

TEST(VoxtralDecoderGraphs, RefuseInconsistentGeometry) {
  TinyVoxtral tiny;
  Loaded l(tiny);
  VoxtralSession& s = l.session();
  const VoxtralModel& m = l.model();
  struct Case {
    const char* message;
    // Held as a function so that the builder runs inside the loop, once the new context and the
    // log capture are in place. The lambdas capture by reference and therefore read s.graph_ctx at
    // that moment, not when the list is made.
    std::function<ggml_cgraph*()> build;
  };
  const std::vector<Case> cases = {
      {"voxtral decoder: prefix(3)+T_enc(375)+suffix(2) != T_prompt(381)",
       [&] {
         // 3 + 375 + 2 is 380, one short of the stated 381.
         return vx::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 381, 375, 3, 2, true, true)
             .graph;
       }},
      {"voxtral decoder: invalid arg (T_prompt=0, T_enc=5)",
       [&] {
         return vx::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 0, 5, 3, 2, true, true)
             .graph;
       }},
      {"voxtral decoder: T_prompt=4097 exceeds kv_cache.n_ctx=4096",
       [&] {
         // The segments do add up, 3 + 4092 + 2 = 4097, so the size of the cache is the rule that
         // stops this one, by a single position.
         return vx::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4097, 4092, 3, 2, true, true)
             .graph;
       }},
      {"voxtral decoder: chunk segments 1+1+1 != T_chunk(4)",
       [&] {
         // The segments cover 3 of the chunk's 4 positions, which would leave one without an
         // input.
         return vx::build_prefill_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4, 8, 1, 1, 1, true,
                                              true)
             .graph;
       }},
      {"voxtral decoder: invalid chunk (T_chunk=4 max_n_kv=3)",
       [&] {
         // The segments match the chunk here, but 4 new positions cannot fit in a window of 3.
         return vx::build_prefill_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4, 3, 4, 0, 0, true,
                                              true)
             .graph;
       }},
      {"voxtral decoder: max_n_kv=5000 exceeds kv_cache.n_ctx=4096",
       [&] {
         // The chunk itself is valid; the window of 5000 reaches beyond the cache's 4096
         // positions.
         return vx::build_prefill_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4, 5000, 4, 0, 0, true,
                                              true)
             .graph;
       }},
      {"voxtral step: invalid arg (max_n_kv=0)",
       [&] { return vx::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 0, true).graph; }},
      {"voxtral step: max_n_kv=8192 exceeds kv_cache.n_ctx=4096",
       [&] { return vx::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 8192, true).graph; }},
      {"voxtral prefill(batched): invalid arg",
       [&] {
         // Flash attention is off here, where the batched test above builds its graph with it on.
         return vx::build_prefill_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, 8, 5, 1, false)
             .graph;
       }},
      {"voxtral step(batched): invalid arg",
       [&] {
         // Passes the session's cache for 2 sequences, unlike the batched prefill test, which
         // first makes a cache for n sequences.
         return vx::build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, 64, 2, true).graph;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    speech_test::LogCapture log;
    // Each case gets an empty context, so whatever a refused builder left in the last one does not
    // pile up.
    ASSERT_TRUE(vx::new_compute_ctx(s, 64u << 20));
    EXPECT_EQ(c.build(), nullptr);
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR));
  }
}

TEST(VoxtralDecoderGraphs, ChunksTakeOnlyTheInputsTheirPositionsNeed) {
  TinyVoxtral tiny;
  Loaded l(tiny);
  VoxtralSession& s = l.session();
  const VoxtralModel& m = l.model();
  ASSERT_TRUE(vx::new_compute_ctx(s, 64u << 20));
  // Four audio positions, no tokens before or after them, and logits not asked for. The null
  // members below are part of the contract: a caller has to test them before uploading or reading.
  const vx::VoxtralChunkGraph audio_only =
      vx::build_prefill_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4, 8, 0, 4, 0, true, false);
  ASSERT_NE(audio_only.graph, nullptr);
  EXPECT_EQ(audio_only.input_ids, nullptr);
  EXPECT_NE(audio_only.enc_out, nullptr);
  EXPECT_EQ(audio_only.logits, nullptr);
  // Ends the life of the audio-only graph's tensors, which is why its checks are finished before
  // this line.
  ASSERT_TRUE(vx::new_compute_ctx(s, 64u << 20));
  // The reverse case: positions 8 to 11 hold four suffix tokens, so token ids are needed and audio
  // rows are not. Logits are asked for, as a prompt's last chunk must supply them.
  const vx::VoxtralChunkGraph text_only =
      vx::build_prefill_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4, 12, 0, 0, 4, true, true);
  ASSERT_NE(text_only.graph, nullptr);
  EXPECT_NE(text_only.input_ids, nullptr);
  EXPECT_EQ(text_only.enc_out, nullptr);
  EXPECT_NE(text_only.logits, nullptr);
}

}  // namespace
