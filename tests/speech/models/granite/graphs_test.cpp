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
#include "speech/core/granite_conformer.h"
#include "speech/include/transcribe.h"
#include "speech/models/granite/graphs.h"
#include "speech/models/granite/model.h"
#include "speech/models/granite/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/granite/granite_fixture.h"
#include "tests/speech/models/granite/reference.h"

namespace {

using granite_test::Rows;
using granite_test::TinyGranite;
using transcribe::granite::GraniteModel;
using transcribe::granite::GraniteSession;
namespace gr = transcribe::granite;

class Loaded {
 public:
  explicit Loaded(const TinyGranite& m, int32_t flash_attn = TRANSCRIBE_FLASH_AUTO) {
    EXPECT_TRUE(granite_test::write_gguf(m, dir_.file("m.gguf")));
    EXPECT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.flash_attn = flash_attn;
    EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
    EXPECT_TRUE(gr::ensure_scheduler(session(), model()));
  }
  ~Loaded() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  GraniteModel& model() { return *static_cast<GraniteModel*>(model_); }
  GraniteSession& session() { return *static_cast<GraniteSession*>(session_); }

 private:
  speech_test::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

std::vector<float> read(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Stacked feature rows of the test audio, cut to `n` rows.
std::vector<float> feature_rows(const GraniteModel& m, int n) {
  const std::vector<float> audio = granite_test::test_audio(0.05 * n + 0.05);
  std::vector<float> rows;
  int32_t count = 0;
  EXPECT_EQ(transcribe::granite_conformer::mel_stack_pairs(
                *m.frontend, audio.data(), static_cast<int32_t>(audio.size()), 1, "granite", rows, count),
            TRANSCRIBE_OK);
  EXPECT_GE(count, n);
  rows.resize(static_cast<size_t>(n) * m.hparams.enc_input_dim);
  return rows;
}

std::vector<float> run_encoder(Loaded& l, const std::vector<float>& rows, int n,
                               gr::GraniteEncoderOutputs* out) {
  GraniteSession& s = l.session();
  EXPECT_TRUE(gr::new_compute_ctx(s, 32u << 20));
  const gr::GraniteEncoderOutputs g =
      gr::build_encoder_graph(s.graph_ctx, l.model().weights, l.model().hparams, n);
  EXPECT_NE(g.graph, nullptr);
  if (g.graph == nullptr) return {};
  EXPECT_TRUE(gr::allocate_graph(s, g.graph));
  transcribe::granite_conformer::fill_encoder_inputs(
      g.inputs, rows.data(), l.model().hparams.enc_context_size, l.model().hparams.enc_max_pos_emb);
  EXPECT_EQ(gr::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  if (out != nullptr) *out = g;
  return read(g.out);
}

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
  EXPECT_EQ(g.n_blocks, (c.rows + S - 1) / S);
  EXPECT_EQ(g.zero_pad != nullptr, c.rows % S != 0);
  EXPECT_EQ(g.out->ne[0], tiny.enc_hidden * (1 + static_cast<int64_t>(c.cat_layers.size())));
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
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GraniteEncoderTables, DistancesAndLastBlockMask) {
  namespace gc = transcribe::granite_conformer;
  EXPECT_EQ(gc::attention_dists(3, 4), (std::vector<int32_t>{4, 3, 2, 5, 4, 3, 6, 5, 4}));
  const std::vector<float> mask = gc::last_block_mask(3, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mask[static_cast<size_t>(i) * 3], 0.0f);
    EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(i) * 3 + 1]) && mask[static_cast<size_t>(i) * 3 + 1] < 0);
    EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(i) * 3 + 2]));
  }
  EXPECT_EQ(gc::last_block_mask(3, 3), std::vector<float>(9, 0.0f));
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
  EXPECT_EQ(n, frames / 2);
  const size_t stride = mel.size() / static_cast<size_t>(bins);
  for (int i : {0, n - 1})
    for (int j = 0; j < bins; ++j) {
      EXPECT_EQ(rows[static_cast<size_t>(i) * 2 * bins + j], mel[static_cast<size_t>(j) * stride + 2 * i]);
      EXPECT_EQ(rows[static_cast<size_t>(i) * 2 * bins + bins + j],
                mel[static_cast<size_t>(j) * stride + 2 * i + 1]);
    }
  EXPECT_EQ(transcribe::granite_conformer::mel_stack_pairs(fe, nullptr, 10, 1, "granite", rows, n),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::granite_conformer::mel_stack_pairs(fe, audio.data(), 0, 1, "granite", rows, n),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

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
  const std::vector<float> enc = run_encoder(l, rows, c.frames, nullptr);
  GraniteSession& s = l.session();
  ASSERT_TRUE(gr::new_compute_ctx(s, 16u << 20));
  const gr::GraniteProjectorOutputs g =
      gr::build_projector_graph(s.graph_ctx, l.model().weights, l.model().hparams, c.frames);
  ASSERT_NE(g.graph, nullptr);
  const int W = tiny.window;
  EXPECT_EQ(g.n_windows, (c.frames + W - 1) / W);
  EXPECT_EQ(g.n_audio, g.n_windows * 3);
  EXPECT_EQ(g.enc_pad != nullptr, c.frames % W != 0);
  ASSERT_TRUE(gr::allocate_graph(s, g.graph));
  ggml_backend_tensor_set(g.enc_in, enc.data(), 0, enc.size() * sizeof(float));
  if (g.enc_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.enc_pad)), 0.0f);
    ggml_backend_tensor_set(g.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
  ASSERT_EQ(gr::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
  EXPECT_EQ(g.out->ne[0], tiny.hidden);
  EXPECT_EQ(g.out->ne[1], g.n_audio);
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
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GraniteGraphBuilders, RefuseWhatTheyCannotBuild) {
  TinyGranite tiny;
  tiny.random_decoder = true;
  Loaded l(tiny);
  GraniteSession& s = l.session();
  ASSERT_TRUE(gr::new_compute_ctx(s, 16u << 20));
  speech_test::LogCapture log;
  gr::GraniteHParams hp = l.model().hparams;
  hp.proj_n_heads = 3;
  EXPECT_EQ(gr::build_projector_graph(s.graph_ctx, l.model().weights, hp, 6).graph, nullptr);
  EXPECT_TRUE(log.contains("granite projector: prj_hidden (8) not divisible by n_heads (3)"));
  EXPECT_EQ(gr::build_encoder_graph(s.graph_ctx, l.model().weights, l.model().hparams, 0).graph, nullptr);
}

}  // namespace
