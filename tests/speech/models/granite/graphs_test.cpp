// The granite graphs against plain double-precision references of the same tiny network
// (differences relative to the reference's largest value): the encoder for block-aligned
// and ragged lengths, with and without captured blocks; the projector for whole and
// padded windows; and the builders' refusals.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm.h"
#include "speech/core/granite_conformer.h"
#include "speech/include/transcribe.h"
#include "speech/models/granite/graphs.h"
#include "speech/models/granite/model.h"
#include "speech/models/granite/session.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/granite/granite_fixture.h"
#include "tests/speech/models/granite/reference.h"

namespace {

using granite_test::Rows;
using granite_test::TinyGranite;
using transcribe::granite::GraniteModel;
using transcribe::granite::GraniteSession;
namespace gr = transcribe::granite;

// Writes the tiny model to a GGUF file, loads it and opens a session on it, so each test owns a
// fresh model and session. The tests then drive the graph builders by hand through session() and
// model().
class Loaded : public speech_test::TypedSession<GraniteModel, GraniteSession> {
 public:
  // The flash setting belongs to the session and is what kv_type_for later turns into the type of
  // the key/value cache.
  explicit Loaded(const TinyGranite& m, int32_t flash_attn = TRANSCRIBE_FLASH_AUTO)
      : TypedSession([&](const std::string& path) { return granite_test::write_gguf(m, path); },
                     {flash_attn, {}}) {
    // The scheduler must exist before allocate_graph and compute_graph can be used on this
    // session.
    EXPECT_TRUE(gr::ensure_scheduler(session(), model()));
  }
};

using speech_test::read;

// Stacked feature rows of the test audio, cut to `n` rows.
std::vector<float> feature_rows(const GraniteModel& m, int n) {
  // Asks for 0.05 s per row plus 0.05 s to spare: 9 rows take 0.5 s. The count check below catches
  // a front end that yields fewer rows than wanted.
  const std::vector<float> audio = granite_test::test_audio(0.05 * n + 0.05);
  std::vector<float> rows;
  int32_t count = 0;
  EXPECT_EQ(transcribe::granite_conformer::mel_stack_pairs(
                *m.frontend, audio.data(), static_cast<int32_t>(audio.size()), 1, "granite", rows, count),
            TRANSCRIBE_OK);
  EXPECT_GE(count, n);
  // Rows lie one after another, so cutting the tail drops whole rows: 9 rows of 16 values leave
  // 144 floats.
  rows.resize(static_cast<size_t>(n) * m.hparams.enc_input_dim);
  return rows;
}

std::vector<float> run_encoder(Loaded& l, const std::vector<float>& rows, int n,
                               gr::GraniteEncoderOutputs* out) {
  GraniteSession& s = l.session();
  // Each graph needs a fresh compute context; 32u << 20 is 32 MiB. The order from here on is
  // fixed: build, allocate, fill the inputs, compute, read. Input tensors have no memory to write
  // to until allocate_graph has run.
  EXPECT_TRUE(gr::new_compute_ctx(s, 32u << 20));
  const gr::GraniteEncoderOutputs g =
      gr::build_encoder_graph(s.graph_ctx, l.model().weights, l.model().hparams, n);
  EXPECT_NE(g.graph, nullptr);
  // The expectation above doesn't stop the function, so it returns here before the null graph is
  // used.
  if (g.graph == nullptr) return {};
  EXPECT_TRUE(gr::allocate_graph(s, g.graph));
  transcribe::granite_conformer::fill_encoder_inputs(
      g.inputs, rows.data(), l.model().hparams.enc_context_size, l.model().hparams.enc_max_pos_emb);
  EXPECT_EQ(gr::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  // The handles given out point into the session's current context and are valid only until the
  // next new_compute_ctx. The returned values are a copy and outlive it.
  if (out != nullptr) *out = g;
  return read(g.out);
}

// One encoder run: `rows` sets how the last block is filled, `cat_layers` which layers are
// captured, and `tolerance` the largest relative error, looser for F16 weights because of their
// rounding.
struct EncoderCase {
  const char* name;
  int matrix_type;
  int rows;
  std::vector<int32_t> cat_layers;
  int layers;
  double tolerance;
};

class GraniteEncoderGraphTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(GraniteEncoderGraphTest, MatchesTheReference) {
  const EncoderCase& c = GetParam();
  TinyGranite tiny;
  tiny.matrix_type = c.matrix_type;
  tiny.cat_layers = c.cat_layers;
  tiny.enc_layers = c.layers;
  tiny.random_decoder = true;
  Loaded l(tiny);
  const std::vector<float> rows = feature_rows(l.model(), c.rows);
  gr::GraniteEncoderOutputs g;
  const std::vector<float> got = run_encoder(l, rows, c.rows, &g);
  const int S = tiny.context_size;
  // Blocks are counted rounding up: 4 rows in blocks of 3 give (4 + 2) / 3 = 2, and 11 rows give
  // 4.
  EXPECT_EQ(g.n_blocks, (c.rows + S - 1) / S);
  // The padding tensor exists only if the last block is ragged. For 9 rows it must be null, so
  // whoever fills the inputs has to check it.
  EXPECT_EQ(g.zero_pad != nullptr, c.rows % S != 0);
  // Captured layers are joined along the width: 8 * (1 + 2) = 24 with two captures, 8 with none.
  EXPECT_EQ(g.out->ne[0], tiny.enc_hidden * (1 + static_cast<int64_t>(c.cat_layers.size())));
  // The padding must be gone from the output: 4 rows go in and 4 come out, although the blocks
  // hold 6.
  EXPECT_EQ(g.out->ne[1], c.rows);
  EXPECT_LT(granite_test::relative_error(got, granite_test::reference_encoder(l.model(), rows, c.rows)),
            c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraniteEncoderGraphTest,
    ::testing::Values(EncoderCase{"f32_whole_blocks", GGML_TYPE_F32, 9, {1}, 3, 1e-4},
                      EncoderCase{"f32_one_frame_overhang", GGML_TYPE_F32, 4, {1}, 3, 1e-4},
                      EncoderCase{"f32_ragged_two_captures", GGML_TYPE_F32, 11, {1, 2}, 3, 1e-4},
                      EncoderCase{"f32_no_captures", GGML_TYPE_F32, 7, {}, 3, 1e-4},
                      EncoderCase{"f32_single_block_no_feedback", GGML_TYPE_F32, 5, {}, 1, 1e-4},
                      EncoderCase{"f16_ragged", GGML_TYPE_F16, 10, {1}, 3, 2e-2}),
    speech_test::CaseName());

TEST(GraniteEncoderTables, DistancesAndLastBlockMask) {
  namespace gc = transcribe::granite_conformer;
  // Entry (q, k) is q - k + 4, an index into the relative position table: row 0 reads 4, 3, 2 and
  // row 2 reads 6, 5, 4. Adding the maximum distance keeps the index from going negative.
  EXPECT_EQ(gc::attention_dists(3, 4), (std::vector<int32_t>{4, 3, 2, 5, 4, 3, 6, 5, 4}));
  // A block of 3 with one real frame: every row may look at column 0 only. Rows of padded frames
  // are masked the same way, so each keeps one open column and its softmax stays finite.
  const std::vector<float> mask = gc::last_block_mask(3, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mask[static_cast<size_t>(i) * 3], 0.0f);
    EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(i) * 3 + 1]) && mask[static_cast<size_t>(i) * 3 + 1] < 0);
    EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(i) * 3 + 2]));
  }
  // A full last block masks nothing.
  EXPECT_EQ(gc::last_block_mask(3, 3), std::vector<float>(9, 0.0f));
  // Two blocks of 3 * 3 values, with 2 real frames in the last. The first nine values are open; in
  // the second block, which starts at 9, column 1 is open and column 2 is masked.
  const std::vector<float> all = gc::block_masks(3, 2, 2);
  ASSERT_EQ(all.size(), 18u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], 0.0f);
  EXPECT_TRUE(std::isinf(all[9 + 2]));
  EXPECT_EQ(all[9 + 1], 0.0f);
}

TEST(GraniteFeatures, FramesArePairedAndAnOddLastFrameDropped) {
  TinyGranite tiny;
  tiny.random_decoder = true;
  Loaded l(tiny);
  const transcribe::MelFrontend& fe = *l.model().frontend;
  const std::vector<float> audio = granite_test::test_audio(0.2);
  std::vector<float> mel;
  int bins = 0, frames = 0;
  ASSERT_EQ(fe.compute(audio.data(), audio.size(), mel, bins, frames, 1), TRANSCRIBE_OK);
  std::vector<float> rows;
  int32_t n = 0;
  ASSERT_EQ(transcribe::granite_conformer::mel_stack_pairs(
                fe, audio.data(), static_cast<int32_t>(audio.size()), 2, "granite", rows, n),
            TRANSCRIBE_OK);
  // Two frames make one row, and whole-number division drops an odd one: 21 frames give 10 rows.
  EXPECT_EQ(n, frames / 2);
  // The mel buffer is laid out band by band. The distance between bands is taken from the buffer's
  // size, so the test holds even if a band stores more values than `frames`.
  const size_t stride = mel.size() / static_cast<size_t>(bins);
  // The first and last rows are enough to show a wrong start or a drift in the pairing. Row i has
  // frame 2 * i in its first `bins` values and frame 2 * i + 1 in the rest: row 1 holds frames 2
  // and 3.
  for (int i : {0, n - 1})
    for (int j = 0; j < bins; ++j) {
      EXPECT_EQ(rows[static_cast<size_t>(i) * 2 * bins + j], mel[static_cast<size_t>(j) * stride + 2 * i]);
      EXPECT_EQ(rows[static_cast<size_t>(i) * 2 * bins + bins + j],
                mel[static_cast<size_t>(j) * stride + 2 * i + 1]);
    }
  // Null samples and a count of zero are both refused as invalid arguments, not turned into zero
  // rows.
  EXPECT_EQ(transcribe::granite_conformer::mel_stack_pairs(fe, nullptr, 10, 1, "granite", rows, n),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::granite_conformer::mel_stack_pairs(fe, audio.data(), 0, 1, "granite", rows, n),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// One projector run; `frames` against the window of 6 decides whether the last window is padded.
struct ProjectorCase {
  const char* name;
  int frames;
  int matrix_type;
  double tolerance;
};

class GraniteProjectorGraphTest : public ::testing::TestWithParam<ProjectorCase> {};

TEST_P(GraniteProjectorGraphTest, MatchesTheReference) {
  const ProjectorCase& c = GetParam();
  TinyGranite tiny;
  tiny.matrix_type = c.matrix_type;
  tiny.random_decoder = true;
  Loaded l(tiny);
  const std::vector<float> rows = feature_rows(l.model(), c.frames);
  // The projector gets real encoder output. It comes back as a copy, so the new context below may
  // discard the encoder's graph.
  const std::vector<float> enc = run_encoder(l, rows, c.frames, nullptr);
  GraniteSession& s = l.session();
  ASSERT_TRUE(gr::new_compute_ctx(s, 16u << 20));
  const gr::GraniteProjectorOutputs g =
      gr::build_projector_graph(s.graph_ctx, l.model().weights, l.model().hparams, c.frames);
  ASSERT_NE(g.graph, nullptr);
  const int W = tiny.window;
  // Windows are counted rounding up: 8 frames in windows of 6 give 2, 13 give 3 and a single frame
  // gives 1.
  EXPECT_EQ(g.n_windows, (c.frames + W - 1) / W);
  // Three queries per window, so 8 frames become 6 audio rows. A padded window yields as many as a
  // full one.
  EXPECT_EQ(g.n_audio, g.n_windows * 3);
  EXPECT_EQ(g.enc_pad != nullptr, c.frames % W != 0);
  ASSERT_TRUE(gr::allocate_graph(s, g.graph));
  ggml_backend_tensor_set(g.enc_in, enc.data(), 0, enc.size() * sizeof(float));
  // The padding is a graph input like any other: allocation doesn't clear it, so the zeros have to
  // be written. With 8 frames it stands in for the 4 missing from the second window, and with 12
  // there is no such tensor.
  if (g.enc_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.enc_pad)), 0.0f);
    ggml_backend_tensor_set(g.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
  ASSERT_EQ(gr::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  // The output is already as wide as the decoder's hidden state, ready to take the place of token
  // embeddings.
  EXPECT_EQ(g.out->ne[0], tiny.hidden);
  EXPECT_EQ(g.out->ne[1], g.n_audio);
  // The reference starts from the same encoder values as the graph, so encoder error can't add to
  // the projector's.
  const Rows enc_rows(enc.begin(), enc.end());
  EXPECT_LT(granite_test::relative_error(read(g.out),
                                         granite_test::reference_projector(l.model(), enc_rows, c.frames)),
            c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Cases, GraniteProjectorGraphTest,
                         ::testing::Values(ProjectorCase{"whole_windows", 12, GGML_TYPE_F32, 1e-4},
                                           ProjectorCase{"padded_window", 8, GGML_TYPE_F32, 1e-4},
                                           ProjectorCase{"one_short_window", 1, GGML_TYPE_F32, 1e-4},
                                           ProjectorCase{"f16_padded", 13, GGML_TYPE_F16, 2e-2}),
                         speech_test::CaseName());

TEST(GraniteGraphBuilders, RefuseWhatTheyCannotBuild) {
  TinyGranite tiny;
  tiny.random_decoder = true;
  Loaded l(tiny);
  GraniteSession& s = l.session();
  ASSERT_TRUE(gr::new_compute_ctx(s, 16u << 20));
  speech_test::LogCapture log;
  gr::GraniteHParams hp = l.model().hparams;
  // Changes a copy of the parameters, not the loaded model. A width of 8 can't be split over 3
  // heads.
  hp.proj_n_heads = 3;
  EXPECT_EQ(gr::build_projector_graph(s.graph_ctx, l.model().weights, hp, 6).graph, nullptr);
  EXPECT_TRUE(log.contains("granite projector: prj_hidden (8) not divisible by n_heads (3)"));
  // Zero rows are refused too; the builder shows it through a null graph, which callers have to
  // test for.
  EXPECT_EQ(gr::build_encoder_graph(s.graph_ctx, l.model().weights, l.model().hparams, 0).graph, nullptr);
}

// Positions 0 .. M - 1 and the causal mask of a prompt.
void fill_prefill_inputs(const gr::GranitePrefillOutputs& g, const std::vector<int32_t>& ids,
                         const std::vector<float>& audio) {
  // `ids` spans the whole prompt, the audio positions included, so M is prefix plus audio plus
  // suffix.
  const int32_t M = static_cast<int32_t>(ids.size());
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_features, audio.data(), 0, audio.size() * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(M));
  for (int32_t i = 0; i < M; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  // An M by M mask in half precision; the byte count passed to ggml_backend_tensor_set has to use
  // ggml_fp16_t as well.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(M) * M);
  transcribe::causal_lm::prefill_mask(mask.data(), M, M, 0);
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

TinyGranite random_decoder(int matrix_type) {
  TinyGranite tiny;
  tiny.random_decoder = true;
  tiny.matrix_type = matrix_type;
  // None of the four multipliers is left at its default, and none is 1, so a graph that forgets
  // one, or applies it in the wrong place, gives other logits than the reference.
  tiny.embedding_multiplier = 2.0f;
  tiny.attention_multiplier = 0.3f;
  tiny.residual_multiplier = 0.5f;
  tiny.logits_scaling = 4.0f;
  return tiny;
}

// Stands in for projector output, so decoder tests need no encoder run. The fixed seed makes it
// the same on each call with the same size.
std::vector<float> seeded_audio_embeddings(int n, int width) {
  std::vector<float> v = speech_test::seeded_floats(static_cast<size_t>(n) * width, 11);
  for (float& x : v) x *= 0.5f;
  return v;
}

// One decoder run. `flash_attn` and `use_flash` are separate: the first picks the cache type
// through the session, the second the attention path in the graph, so flash attention is also
// tried over an F32 cache.
struct DecoderCase {
  const char* name;
  int matrix_type;
  int32_t flash_attn;  // session's choice: the cache type
  bool use_flash;
  bool tied;
  int prefix;
  int suffix;
  double tolerance;
};

class GraniteDecoderGraphTest : public ::testing::TestWithParam<DecoderCase> {};

// Prefill logits of a prompt with spliced audio, then one step at position M, both against
// the reference over the prompt and the prompt plus the step's token.
TEST_P(GraniteDecoderGraphTest, PrefillAndStepMatchTheReference) {
  const DecoderCase& c = GetParam();
  TinyGranite tiny = random_decoder(c.matrix_type);
  tiny.tied = c.tied;
  Loaded l(tiny, c.flash_attn);
  GraniteSession& s = l.session();
  const GraniteModel& m = l.model();
  // With a prefix of 3 and a suffix of 2, M is 3 + 4 + 2 = 9.
  const int n_audio = 4, M = c.prefix + n_audio + c.suffix;
  std::vector<int32_t> ids;
  for (int i = 0; i < M; ++i) ids.push_back(granite_test::byte_id(static_cast<unsigned char>('a' + i)));
  const std::vector<float> audio = seeded_audio_embeddings(n_audio, tiny.hidden);
  // The cache is made outside the compute context, so it lives on when the context is replaced for
  // the step graph. Its head counts and sizes must match the model's.
  ASSERT_TRUE(transcribe::causal_lm::kv_init(s.kv, m.selection.primary, 256, tiny.kv_heads, tiny.head_dim,
                                             tiny.dec_layers, gr::kv_type_for(s)));
  ASSERT_TRUE(gr::new_compute_ctx(s, 64u << 20));
  const gr::GranitePrefillOutputs g = gr::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, M,
                                                              n_audio, c.prefix, c.suffix, c.use_flash);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(gr::allocate_graph(s, g.graph));
  fill_prefill_inputs(g, ids, audio);
  ASSERT_EQ(gr::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  const Rows audio_rows(audio.begin(), audio.end());
  // The reference puts the audio rows over the prompt's embeddings from position `prefix` on.
  Rows rows = granite_test::reference_prompt_rows(m, ids, c.prefix, audio_rows);
  const Rows want = granite_test::reference_decoder_logits(m, rows);
  // The reference gives logits for each position, the graph only for the last, so the final kVocab
  // values are the ones to compare.
  const Rows last(want.end() - granite_test::kVocab, want.end());
  EXPECT_LT(granite_test::relative_error(read(g.logits), last), c.tolerance);

  // This ends the prefill graph, and `g` must not be used from here on. What the step needs from
  // the prefill is in s.kv.
  ASSERT_TRUE(gr::new_compute_ctx(s, 32u << 20));
  const gr::GraniteStepOutputs st =
      gr::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 256, c.use_flash);
  ASSERT_NE(st.graph, nullptr);
  ASSERT_TRUE(gr::allocate_graph(s, st.graph));
  // The prompt filled cache rows 0 to M - 1, so the new token takes position M and is written to
  // row M.
  const int32_t token = granite_test::kHello, position = M;
  const int64_t row = M;
  // All 256 cache columns start closed, then rows 0 to M are opened, the token's own among them:
  // 10 columns for M = 9. Leaving the unused rows open would let empty cache entries into the
  // attention.
  std::vector<ggml_fp16_t> mask(256, ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i <= M; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(st.input_id, &token, 0, sizeof token);
  ggml_backend_tensor_set(st.position, &position, 0, sizeof position);
  ggml_backend_tensor_set(st.kv_idx, &row, 0, sizeof row);
  ggml_backend_tensor_set(st.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ASSERT_EQ(gr::compute_graph(s, st.graph), GGML_STATUS_SUCCESS);
  // The reference runs the prompt plus the new token from the start, without a cache. Agreement
  // therefore shows that the prefill stored the right keys and values and that the step read them
  // at the right positions.
  std::vector<int32_t> longer = ids;
  longer.push_back(token);
  rows = granite_test::reference_prompt_rows(m, longer, c.prefix, audio_rows);
  const Rows want2 = granite_test::reference_decoder_logits(m, rows);
  const Rows last2(want2.end() - granite_test::kVocab, want2.end());
  const std::vector<float> logits = read(st.logits);
  EXPECT_LT(granite_test::relative_error(logits, last2), c.tolerance);
  // Starts at -1, which is no token id, so a value that was never written can't pass.
  int32_t argmax = -1;
  ggml_backend_tensor_get(st.argmax, &argmax, 0, sizeof argmax);
  // The strict comparison keeps the lowest id on a tie.
  int32_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  EXPECT_EQ(argmax, best);
}

// The bounds follow the precision in use: 1e-4 with F32 throughout, 5e-3 with an F16 cache and
// 3e-2 with F16 weights. Two cases cover the edges where the audio starts the prompt or ends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraniteDecoderGraphTest,
    ::testing::Values(
        DecoderCase{"f32_flash_f16_cache", GGML_TYPE_F32, TRANSCRIBE_FLASH_AUTO, true, false, 3, 2, 5e-3},
        DecoderCase{"f32_plain_f32_cache", GGML_TYPE_F32, TRANSCRIBE_FLASH_OFF, false, false, 3, 2, 1e-4},
        DecoderCase{"f32_flash_f32_cache", GGML_TYPE_F32, TRANSCRIBE_FLASH_OFF, true, false, 2, 3, 1e-4},
        DecoderCase{"tied_head_no_prefix", GGML_TYPE_F32, TRANSCRIBE_FLASH_OFF, false, true, 0, 3, 1e-4},
        DecoderCase{"no_suffix", GGML_TYPE_F32, TRANSCRIBE_FLASH_OFF, true, false, 4, 0, 1e-4},
        DecoderCase{"f16_weights", GGML_TYPE_F16, TRANSCRIBE_FLASH_AUTO, true, false, 3, 2, 3e-2}),
    speech_test::CaseName());

// Two prompts of different lengths through the batched prefill and one batched step give
// the logits of the single graphs.
TEST(GraniteDecoderBatched, PrefillAndStepEqualTheSingleGraphs) {
  Loaded l(random_decoder(GGML_TYPE_F32), TRANSCRIBE_FLASH_OFF);
  GraniteSession& s = l.session();
  const GraniteModel& m = l.model();
  const int T = m.hparams.dec_hidden, V = granite_test::kVocab, prefix = 2;
  // The prompts are 2 + 4 + 3 = 9 and 2 + 2 + 3 = 7 tokens long, so the second needs 2 tokens of
  // padding in the batch.
  const std::vector<int> lengths = {9, 7};
  const std::vector<int> audios = {4, 2};
  const int M = 9, n = 2, cap = 64;
  std::vector<std::vector<int32_t>> ids(n);
  std::vector<std::vector<float>> audio(n);
  for (int k = 0; k < n; ++k) {
    // The offset k shifts the second prompt's letters, so the two prompts differ in content as
    // well as in length.
    for (int i = 0; i < lengths[static_cast<size_t>(k)]; ++i)
      ids[static_cast<size_t>(k)].push_back(granite_test::byte_id(static_cast<unsigned char>('c' + i + k)));
    audio[static_cast<size_t>(k)] = seeded_audio_embeddings(audios[static_cast<size_t>(k)], T);
  }
  // Single references: prefill logits and one step with kWorld.
  std::vector<std::vector<float>> single_prefill(n), single_step(n);
  for (int k = 0; k < n; ++k) {
    const int Mk = lengths[static_cast<size_t>(k)], nk = audios[static_cast<size_t>(k)];
    // Each prompt starts with a new cache; rows left by the previous prompt must not reach this
    // one's step. The last argument of kv_init, 0, is GGML_TYPE_F32.
    transcribe::causal_lm::kv_free(s.kv);
    ASSERT_TRUE(transcribe::causal_lm::kv_init(s.kv, m.selection.primary, cap, m.hparams.dec_n_kv_heads,
                                               m.hparams.dec_head_dim, m.hparams.dec_n_layers, 0));
    ASSERT_TRUE(gr::new_compute_ctx(s, 64u << 20));
    const gr::GranitePrefillOutputs g = gr::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, Mk,
                                                                nk, prefix, Mk - prefix - nk, true);
    ASSERT_TRUE(gr::allocate_graph(s, g.graph));
    fill_prefill_inputs(g, ids[static_cast<size_t>(k)], audio[static_cast<size_t>(k)]);
    ASSERT_EQ(gr::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
    single_prefill[static_cast<size_t>(k)] = read(g.logits);
    ASSERT_TRUE(gr::new_compute_ctx(s, 32u << 20));
    const gr::GraniteStepOutputs st =
        gr::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, cap, true);
    ASSERT_TRUE(gr::allocate_graph(s, st.graph));
    const int32_t token = granite_test::kWorld, pos = Mk;
    const int64_t row = Mk;
    // As in the single step test: open up to and including row Mk, closed beyond it.
    std::vector<ggml_fp16_t> mask(cap, ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i <= Mk; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(st.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(st.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(st.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(st.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(gr::compute_graph(s, st.graph), GGML_STATUS_SUCCESS);
    single_step[static_cast<size_t>(k)] = read(st.logits);
  }

  // The batch has its own cache with room for n prompts. s.kv still holds the last single run and
  // isn't touched.
  ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(s.kv_batched, m.selection.primary, cap,
                                                     m.hparams.dec_n_kv_heads, m.hparams.dec_head_dim,
                                                     m.hparams.dec_n_layers, n, 0));
  ASSERT_TRUE(gr::new_compute_ctx(s, 64u << 20));
  // M is the longest prompt and 4 the largest number of audio rows in the batch; shorter prompts
  // are padded up to M.
  const gr::GraniteBatchedPrefillOutputs pg =
      gr::build_prefill_batched_graph(s.graph_ctx, m.weights, m.hparams, s.kv_batched, M, 4, n, true);
  ASSERT_NE(pg.graph, nullptr);
  ASSERT_TRUE(gr::allocate_graph(s, pg.graph));
  // Prompts lie back to back with M entries each, and the ids not overwritten below stay 0 as
  // padding. Positions are shared by the batch, so there are only M of them.
  std::vector<int32_t> all_ids(static_cast<size_t>(M * n), 0), last(n), positions(M);
  // The selector is 1 where the token embedding counts and 0 where the audio row takes its place.
  // The audio buffer covers each position of the batch and stays zero outside the audio.
  std::vector<float> all_audio(static_cast<size_t>(M * n * T), 0.0f),
      selector(static_cast<size_t>(M * n), 1.0f);
  std::vector<int64_t> rows(static_cast<size_t>(M * n));
  for (int k = 0; k < n; ++k) {
    const size_t base = static_cast<size_t>(k * M);
    std::copy(ids[static_cast<size_t>(k)].begin(), ids[static_cast<size_t>(k)].end(), all_ids.begin() + base);
    // Audio starts `prefix` rows into the prompt's own section: row 9 + 2 = 11 for the second
    // prompt.
    std::copy(audio[static_cast<size_t>(k)].begin(), audio[static_cast<size_t>(k)].end(),
              all_audio.begin() + (base + prefix) * T);
    for (int a = 0; a < audios[static_cast<size_t>(k)]; ++a) selector[base + prefix + a] = 0.0f;
    // Row numbers start again at 0 for each prompt. The second prompt's padding is written too, to
    // its cache rows 7 and 8.
    for (int t = 0; t < M; ++t) rows[base + t] = t;
    // Logits are taken at the last real token, index 8 for the first prompt and 6 for the second;
    // index M - 1 would read padding for the shorter one.
    last[static_cast<size_t>(k)] = lengths[static_cast<size_t>(k)] - 1;
  }
  for (int t = 0; t < M; ++t) positions[static_cast<size_t>(t)] = t;
  // One causal mask serves both prompts. Padding comes after the real tokens, and no token looks
  // ahead, so the padding can't affect the logits that are read.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(M * M));
  transcribe::causal_lm::prefill_mask(mask.data(), M, M, 0);
  ggml_backend_tensor_set(pg.ids, all_ids.data(), 0, all_ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, all_audio.data(), 0, all_audio.size() * sizeof(float));
  ggml_backend_tensor_set(pg.text_mask, selector.data(), 0, selector.size() * sizeof(float));
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(pg.last_row, last.data(), 0, last.size() * sizeof(int32_t));
  ASSERT_EQ(gr::compute_graph(s, pg.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> batched_prefill = read(pg.logits);
  // The output holds V logits per prompt, one prompt after the other.
  for (int k = 0; k < n; ++k) {
    const std::vector<float> one(batched_prefill.begin() + k * V, batched_prefill.begin() + (k + 1) * V);
    const Rows want(single_prefill[static_cast<size_t>(k)].begin(),
                    single_prefill[static_cast<size_t>(k)].end());
    EXPECT_LT(granite_test::relative_error(one, want), 1e-4) << k;
  }

  ASSERT_TRUE(gr::new_compute_ctx(s, 32u << 20));
  const gr::GraniteBatchedStepOutputs sg =
      gr::build_step_batched_graph(s.graph_ctx, m.weights, m.hparams, s.kv_batched, cap, n, true);
  ASSERT_NE(sg.graph, nullptr);
  ASSERT_TRUE(gr::allocate_graph(s, sg.graph));
  const std::vector<int32_t> tokens(n, granite_test::kWorld);
  std::vector<int32_t> pos(n);
  std::vector<int64_t> step_rows(n);
  // Each prompt has its own stretch of `cap` columns, closed at first.
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(cap * n), ggml_fp32_to_fp16(-INFINITY));
  for (int k = 0; k < n; ++k) {
    // Each prompt goes on from its own length. The second writes its token to row 7, over the
    // padding left there by the prefill, and its mask opens rows 0 to 7 only, so the padding in
    // row 8 stays hidden. Using M for both would leave a gap in the shorter prompt.
    pos[static_cast<size_t>(k)] = lengths[static_cast<size_t>(k)];
    step_rows[static_cast<size_t>(k)] = lengths[static_cast<size_t>(k)];
    for (int i = 0; i <= lengths[static_cast<size_t>(k)]; ++i)
      step_mask[static_cast<size_t>(k * cap + i)] = ggml_fp32_to_fp16(0.0f);
  }
  ggml_backend_tensor_set(sg.ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(sg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(sg.kv_idx, step_rows.data(), 0, step_rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
  ASSERT_EQ(gr::compute_graph(s, sg.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> batched_step = read(sg.logits);
  for (int k = 0; k < n; ++k) {
    const std::vector<float> one(batched_step.begin() + k * V, batched_step.begin() + (k + 1) * V);
    const Rows want(single_step[static_cast<size_t>(k)].begin(), single_step[static_cast<size_t>(k)].end());
    EXPECT_LT(granite_test::relative_error(one, want), 1e-4) << k;
  }
}

TEST(GraniteDecoderBuilders, RefuseWhatTheyCannotBuild) {
  Loaded l(random_decoder(GGML_TYPE_F32));
  GraniteSession& s = l.session();
  const GraniteModel& m = l.model();
  ASSERT_TRUE(gr::new_compute_ctx(s, 16u << 20));
  speech_test::LogCapture log;
  // A cache that never went through kv_init. The other arguments add up, 1 + 2 + 2 = 5, so the
  // refusal can only come from the cache.
  transcribe::causal_lm::KvCache empty;
  EXPECT_EQ(gr::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, empty, 5, 2, 1, 2, true).graph,
            nullptr);
  EXPECT_TRUE(log.contains("granite decoder: kv_cache not initialized"));
  EXPECT_EQ(gr::build_step_graph(s.graph_ctx, m.weights, m.hparams, empty, 8, true).graph, nullptr);
  EXPECT_TRUE(log.contains("granite step: kv_cache not initialized"));
  // From here on the cache is valid with room for 8 rows, so each call below fails for one reason
  // of its own.
  ASSERT_TRUE(transcribe::causal_lm::kv_init(s.kv, m.selection.primary, 8, m.hparams.dec_n_kv_heads,
                                             m.hparams.dec_head_dim, m.hparams.dec_n_layers, 1));
  // A prompt without audio is refused even though 2 + 0 + 3 makes 5.
  EXPECT_EQ(gr::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 5, 0, 2, 3, true).graph,
            nullptr);
  EXPECT_TRUE(log.contains("granite decoder: invalid arg (T_prompt=5, n_audio=0)"));
  // The parts add up to 5, not to the 6 given as the prompt length.
  EXPECT_EQ(gr::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 6, 2, 1, 2, true).graph,
            nullptr);
  EXPECT_TRUE(log.contains("granite decoder: prefix(1)+n_audio(2)+suffix(2) != T_prompt(6)"));
  // Here 3 + 2 + 4 is the stated 9, so the check that fires is the one against the cache's 8 rows.
  EXPECT_EQ(gr::build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 9, 2, 3, 4, true).graph,
            nullptr);
  EXPECT_TRUE(log.contains("granite decoder: T_prompt=9 exceeds kv_cache.n_ctx=8"));
  // For the step graph both ends of the range are tried: 0 is too small, and 9 is one more than
  // the cache holds.
  EXPECT_EQ(gr::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 0, true).graph, nullptr);
  EXPECT_TRUE(log.contains("granite step: invalid arg (max_n_kv=0)"));
  EXPECT_EQ(gr::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 9, true).graph, nullptr);
  EXPECT_TRUE(log.contains("granite step: max_n_kv=9 exceeds kv_cache.n_ctx=8"));
  // Both batched builders are handed the cache made by kv_init, not one made by kv_init_batched,
  // and have to turn it down.
  EXPECT_EQ(gr::build_prefill_batched_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4, 1, 1, false).graph,
            nullptr);
  EXPECT_TRUE(log.contains("granite prefill(batched): invalid arg"));
  EXPECT_EQ(gr::build_step_batched_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4, 2, true).graph, nullptr);
  EXPECT_TRUE(log.contains("granite step(batched): invalid arg"));
}

}  // namespace
