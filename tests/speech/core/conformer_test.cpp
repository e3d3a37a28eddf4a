/*
 * Checks the Conformer graph builders against plain double-precision loops. Each test fills a
 * Layer with random weights, which keeps every value both as a ggml tensor and as a host vector,
 * builds the graph from the tensors and recomputes the result from the vectors. The ref_ functions
 * mirror the feed-forward, attention and convolution parts and are chained to check a whole block.
 * Streaming caches, the subsampling front end and a run on the backend scheduler are covered as
 * well. Frames are stored one after another, so channel c of frame f is at f * C + c.
 */
#include "speech/core/conformer.h"

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "speech/core/graph_helpers.h"
#include "tests/speech/core/graph_test_util.h"

namespace transcribe {
namespace {

using testing_util::CpuGraph;
using testing_util::Mat;
using testing_util::max_abs_diff;
using testing_util::ref_layer_norm;
using testing_util::ref_linear;
using testing_util::to_mat;

// C must equal H * D, as the references split each frame of C values into H heads of D. FF is the
// inner width of the feed-forward halves.
constexpr int C = 8, H = 2, D = 4, FF = 12;

// Host copies of one feed-forward half's weights: its norm and its two linear layers.
struct FeedForwardHost {
  // Weight and bias of the norm, then of the first and the second linear layer.
  std::vector<float> nw, nb, w1, b1, w2, b2;

  // Random tensors of the half into the weight slots given, their values kept here.
  void fill(CpuGraph& g, ggml_tensor*& norm_w, ggml_tensor*& norm_b, ggml_tensor*& w1_t, ggml_tensor*& b1_t,
            ggml_tensor*& w2_t, ggml_tensor*& b2_t) {
    norm_w = g.random({C}, nw);
    norm_b = g.random({C}, nb);
    // ggml puts the input width first, so the flat copy has one run of C inputs for each of the FF
    // outputs.
    w1_t = g.random({C, FF}, w1);
    b1_t = g.random({FF}, b1);
    w2_t = g.random({FF, C}, w2);
    b2_t = g.random({C}, b2);
  }
};

// Host copies of one layer's weights beside their tensors.
struct Layer {
  // These tensors live in the context of the CpuGraph passed to the constructor, so that graph
  // must outlive the layer.
  ConformerLayerWeights w;
  FeedForwardHost ff1, ff2;
  std::vector<float> att_nw, att_nb, q_w, q_b, k_w, k_b, v_w, v_b, out_w, out_b, pos_w, u, v, conv_nw,
      conv_nb, pw1_w, pw1_b, dw_w, dw_b, pw2_w, pw2_b, bn_scale, bn_shift, ln_w, ln_b, fin_w, fin_b;

  // k is the depthwise kernel length and must match the config's conv_kernel. Weights of both norm
  // variants are filled, so one Layer serves either setting of conv_layer_norm.
  Layer(CpuGraph& g, int k) {
    ff1.fill(g, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
    w.att_norm_w = g.random({C}, att_nw);
    w.att_norm_b = g.random({C}, att_nb);
    w.q_w = g.random({C, C}, q_w);
    w.q_b = g.random({C}, q_b);
    w.k_w = g.random({C, C}, k_w);
    w.k_b = g.random({C}, k_b);
    w.v_w = g.random({C, C}, v_w);
    w.v_b = g.random({C}, v_b);
    w.out_w = g.random({C, C}, out_w);
    w.out_b = g.random({C}, out_b);
    w.pos_w = g.random({C, C}, pos_w);
    // The biases are stored head by head: component d of head h is at h * D + d.
    w.pos_bias_u = g.random({D, H}, u);
    w.pos_bias_v = g.random({D, H}, v);
    w.conv_norm_w = g.random({C}, conv_nw);
    w.conv_norm_b = g.random({C}, conv_nb);
    // A convolution of width 1 has the same flat layout as a linear layer from C to 2 * C, which
    // lets the reference use ref_linear. The doubled output feeds the gate.
    w.pw1_w = g.random({1, C, 2 * C}, pw1_w);
    w.pw1_b = g.random({2 * C}, pw1_b);
    // One kernel of k taps per channel: tap j of channel c is at c * k + j.
    w.dw_w = g.random({k, C}, dw_w);
    w.dw_b = g.random({C}, dw_b);
    w.pw2_w = g.random({1, C, C}, pw2_w);
    w.pw2_b = g.random({C}, pw2_b);
    // The batch norm is a fixed scale and shift per channel here, with no statistics taken from
    // the batch.
    w.bn_scale = g.random({C}, bn_scale);
    w.bn_shift = g.random({C}, bn_shift);
    w.conv_ln_w = g.random({C}, ln_w);
    w.conv_ln_b = g.random({C}, ln_b);
    ff2.fill(g, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
    w.final_norm_w = g.random({C}, fin_w);
    w.final_norm_b = g.random({C}, fin_b);
  }
};

// The layer's width and heads; `conv_kernel` as the config's default unless given.
ConformerConfig test_config(int conv_kernel = ConformerConfig{}.conv_kernel) {
  ConformerConfig cfg;
  cfg.d_model = C;
  cfg.n_heads = H;
  cfg.conv_kernel = conv_kernel;
  return cfg;
}

// Computes x + 0.5 * FF(norm(x)); `second` picks the weights of the half after the convolution.
Mat ref_ff_half(const Layer& l, const Mat& x, int t, bool second) {
  const FeedForwardHost& ff = second ? l.ff2 : l.ff1;
  Mat h = ref_layer_norm(x, &ff.nw, &ff.nb, C, t, 1e-5);
  h = ref_linear(ff.w1, &ff.b1, h, C, FF, t);
  for (double& v : h) v = testing_util::silu(v);
  h = ref_linear(ff.w2, &ff.b2, h, FF, C, t);
  Mat y = x;
  for (size_t i = 0; i < y.size(); ++i) y[i] += 0.5 * h[i];
  return y;
}

// Relative-position attention of queries xq [C, tq] over keys/values xkv [C, tkv]; the
// positional table row of (i, j) is j - i + row0, rows outside [0, P) are masked.
Mat ref_attention(const Layer& l, const Mat& xq, const Mat& xkv, const Mat& pos, int tq, int tkv, int p,
                  int row0, int left, int right) {
  // In all projections, component d of head h in frame i is at i * C + h * D + d.
  const Mat q = ref_linear(l.q_w, &l.q_b, xq, C, C, tq);
  const Mat k = ref_linear(l.k_w, &l.k_b, xkv, C, C, tkv);
  const Mat v = ref_linear(l.v_w, &l.v_b, xkv, C, C, tkv);
  // The positional projection has no bias, unlike the other three.
  const Mat pp = ref_linear(l.pos_w, nullptr, pos, C, C, p);
  Mat ctxv(static_cast<size_t>(C) * tq, 0.0);
  for (int h = 0; h < H; ++h)
    for (int i = 0; i < tq; ++i) {
      std::vector<double> s(tkv);
      for (int j = 0; j < tkv; ++j) {
        const int rel = j - i;
        // row0 is the table row for distance 0. With 5 frames and row0 = 4, query 0 and key 4 read
        // row 8, while query 4 and key 0 read row 0.
        const int row = rel + row0;
        // A negative left or right means no limit on that side.
        if ((left >= 0 && rel < -left) || (right >= 0 && rel > right) || row < 0 || row >= p) {
          s[j] = -INFINITY;
          continue;
        }
        double ac = 0, bd = 0;
        for (int d = 0; d < D; ++d) {
          const double qd = q[i * C + h * D + d];
          // Two scores are summed: content, (q + u) * key, and position, (q + v) * projected table
          // row. The sum is divided once by sqrt(D).
          ac += (qd + l.u[h * D + d]) * k[j * C + h * D + d];
          bd += (qd + l.v[h * D + d]) * pp[row * C + h * D + d];
        }
        s[j] = (ac + bd) / std::sqrt(double(D));
      }
      // Softmax with the maximum subtracted first, so no exponential exceeds 1. Masked keys become
      // exp(-INFINITY) = 0. Each query needs at least one unmasked key, or mx stays infinite and
      // the result is NaN.
      double mx = -INFINITY, sum = 0;
      for (double x : s) mx = std::max(mx, x);
      for (double& x : s) sum += (x = std::exp(x - mx));
      for (int j = 0; j < tkv; ++j)
        for (int d = 0; d < D; ++d) ctxv[i * C + h * D + d] += s[j] / sum * v[j * C + h * D + d];
    }
  return ref_linear(l.out_w, &l.out_b, ctxv, C, C, tq);
}

// Reference for one utterance: pointwise expansion, gate, depthwise convolution, norm, SiLU,
// pointwise projection.
Mat ref_conv_module(const Layer& l, const Mat& x, int t, int k, int pad_l, int pad_r,
                    bool layer_norm_variant) {
  Mat h = ref_linear(l.pw1_w, &l.pw1_b, x, C, 2 * C, t);
  Mat g(static_cast<size_t>(C) * t);
  // The gate (GLU): the first C channels are multiplied by the sigmoid of the last C.
  for (int f = 0; f < t; ++f)
    for (int c = 0; c < C; ++c) g[f * C + c] = h[f * 2 * C + c] * testing_util::sigmoid(h[f * 2 * C + C + c]);
  // Usual length of a padded convolution: 7 frames with kernel 5 and pads 2 and 2 give 7 + 4 - 5 +
  // 1 = 7; kernel 9 with pads 8 and 0 also gives 7.
  const int t_out = t + pad_l + pad_r - k + 1;
  Mat y(static_cast<size_t>(C) * t_out);
  for (int f = 0; f < t_out; ++f)
    for (int c = 0; c < C; ++c) {
      double acc = l.dw_b[c];
      for (int j = 0; j < k; ++j) {
        const int src = f + j - pad_l;
        // Frames outside the input count as zeros, which is the padding.
        if (src >= 0 && src < t) acc += l.dw_w[c * k + j] * g[src * C + c];
      }
      y[f * C + c] = acc;
    }
  if (layer_norm_variant) {
    y = ref_layer_norm(y, &l.ln_w, &l.ln_b, C, t_out, 1e-5);
  } else {
    for (int f = 0; f < t_out; ++f)
      for (int c = 0; c < C; ++c) y[f * C + c] = y[f * C + c] * l.bn_scale[c] + l.bn_shift[c];
  }
  for (double& v : y) v = testing_util::silu(v);
  return ref_linear(l.pw2_w, &l.pw2_b, y, C, C, t_out);
}

// With p = 9 and tq = 5, output column 0 of row 0 comes from input column 4, and that of row 4
// from input column 0. Columns whose source would lie past the end of the row are not checked.
TEST(RelShiftTest, EntryIsUnshiftedDiagonal) {
  for (auto [p, tq] : {std::pair{9, 5}, std::pair{7, 2}}) {
    CpuGraph g;
    std::vector<float> in;
    ggml_tensor* scores = g.random({p, tq, 2, 1}, in);
    const auto out = g.compute(rel_shift(g.ctx(), scores));
    // Exact equality is right here: the shift moves values and computes nothing.
    for (int h = 0; h < 2; ++h)
      for (int i = 0; i < tq; ++i)
        for (int j = 0; j + tq - 1 - i < p; ++j)
          EXPECT_EQ(out[(h * tq + i) * p + j], in[(h * tq + i) * p + j + tq - 1 - i])
              << p << " " << i << " " << j;
  }
}

// A pad of -1 leaves the choice to the module, which is expected to use (k - 1) / 2 on that side.
struct ConvCase {
  const char* name;
  bool direct_pw, direct_dw, layer_norm;
  int k, pad_l, pad_r, batch;
};

class ConvModuleTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvModuleTest, MatchesReference) {
  const ConvCase& p = GetParam();
  CpuGraph g;
  Layer l(g, p.k);
  const int t = 7;
  std::vector<float> xh;
  ggml_tensor* x = g.random({C, t, p.batch}, xh);
  ConformerConfig cfg = test_config(p.k);
  cfg.direct_pw = p.direct_pw;
  cfg.direct_dw = p.direct_dw;
  cfg.conv_layer_norm = p.layer_norm;
  cfg.conv_pad_left = p.pad_l;
  cfg.conv_pad_right = p.pad_r;
  const auto out = g.compute(conformer_conv_module(g.ctx(), x, l.w, cfg));
  // Resolves the default pads for the reference: k = 5 gives 2 on each side.
  const int pl = p.pad_l < 0 ? (p.k - 1) / 2 : p.pad_l;
  const int pr = p.pad_r < 0 ? (p.k - 1) / 2 : p.pad_r;
  Mat expected;
  for (int b = 0; b < p.batch; ++b) {
    // The reference takes a single utterance, so the batch is cut into slabs of C * t values and
    // the results are joined in batch order.
    const Mat xb(xh.begin() + b * C * t, xh.begin() + (b + 1) * C * t);
    const Mat yb = ref_conv_module(l, xb, t, p.k, pl, pr, p.layer_norm);
    expected.insert(expected.end(), yb.begin(), yb.end());
  }
  ASSERT_EQ(out.size(), expected.size());  // equal pads keep the length
  EXPECT_LT(max_abs_diff(out, expected), 1e-4);
}

// The causal cases put all k - 1 = 8 pad frames on the left, so no output frame sees a later one.
// The names become test names and must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, ConvModuleTest,
                         ::testing::Values(ConvCase{"direct_pw", true, false, false, 5, -1, -1, 1},
                                           ConvCase{"im2col_pw_batch2", false, false, false, 5, -1, -1, 2},
                                           ConvCase{"direct_dw_layer_norm", true, true, true, 3, -1, -1, 2},
                                           ConvCase{"causal_k9", true, false, false, 9, 8, 0, 1},
                                           ConvCase{"causal_k9_im2col_dw_batch2", false, true, true, 9, 8, 0,
                                                    2}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Streaming case: two cached frames stand in for the k - 1 = 2 zeros a causal kernel of 3 would
// otherwise get on the left.
TEST(ConvModuleTest, TimeCacheReplacesLeftZeros) {
  CpuGraph g;
  Layer l(g, 3);
  std::vector<float> xh, cache_h;
  ggml_tensor* x = g.random({C, 4, 1}, xh);
  ggml_tensor* cache = g.random({2, C, 1}, cache_h);  // [l, C, B] left context after the GLU
  ggml_tensor* cache_out = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 2, C, 1);
  // The cache update goes into a graph of its own, because the output does not depend on it and
  // computing the output alone would not run it.
  ggml_cgraph* cache_graph = ggml_new_graph(g.ctx());
  ConformerConfig cfg = test_config(3);
  cfg.conv_pad_left = 2;
  cfg.conv_pad_right = 0;
  cfg.time_cache_in = cache;
  cfg.time_cache_out = cache_out;
  cfg.cache_graph = cache_graph;
  ggml_tensor* out = conformer_conv_module(g.ctx(), x, l.w, cfg);
  const auto y = g.compute(out);
  // cache_out holds the new frames only after this second computation.
  ggml_graph_compute_with_ctx(g.ctx(), cache_graph, 1);
  // Two cached and four fresh frames with kernel 3 give 2 + 4 - 3 + 1 = 4, one output per fresh
  // frame.
  EXPECT_EQ(out->ne[1], 4);
  // The new cache is the last two GLU frames: recompute them on the host.
  Mat h = ref_linear(l.pw1_w, &l.pw1_b, to_mat(xh), C, 2 * C, 4);
  const auto co = CpuGraph::read(cache_out);
  for (int f = 0; f < 2; ++f)
    for (int c = 0; c < C; ++c) {
      // Frames 2 and 3 are the last two of the four fresh ones.
      const int src = 2 + f;
      const double glu = h[src * 2 * C + c] * testing_util::sigmoid(h[src * 2 * C + C + c]);
      // The cache is stored time first, so frame f of channel c is at c * 2 + f, unlike the
      // frame-by-frame layout elsewhere.
      EXPECT_NEAR(co[c * 2 + f], glu, 1e-5);
    }
  (void)y;
}

// left and right bound how many frames back and ahead a query may look; -1 means unlimited.
struct AttCase {
  const char* name;
  bool flash;
  int left, right;
};

class RelPosAttentionTest : public ::testing::TestWithParam<AttCase> {};

TEST_P(RelPosAttentionTest, SquareMatchesReference) {
  const AttCase& p = GetParam();
  CpuGraph g;
  Layer l(g, 3);
  const int t = 5;
  const bool limited = p.left >= 0 && p.right >= 0;
  // The table needs one row per reachable distance: left 2 and right 0 give 3 rows (-2 to 0),
  // while 5 unlimited frames give 9 (-4 to 4).
  const int rows = limited ? p.left + p.right + 1 : 2 * t - 1;
  std::vector<float> xh, posh;
  ggml_tensor* x = g.random({C, t, 1}, xh);
  ggml_tensor* pos = g.random({C, rows}, posh);
  ConformerConfig cfg = test_config();
  cfg.use_flash = p.flash;
  cfg.att_left = p.left;
  cfg.att_right = p.right;
  cfg.kv_type = GGML_TYPE_F32;
  const auto out = g.compute(conformer::rel_pos_mhsa(g.ctx(), x, pos, l.w, cfg, nullptr, nullptr, nullptr));
  // Distance 0 sits at row `left` in a limited table and at row t - 1 in a full one.
  const Mat ref = ref_attention(l, to_mat(xh), to_mat(xh), to_mat(posh), t, t, rows, limited ? p.left : t - 1,
                                p.left, p.right);
  // The flash path gets a looser bound than the plain one.
  EXPECT_LT(max_abs_diff(out, ref), p.flash ? 2e-3 : 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelPosAttentionTest,
                         ::testing::Values(AttCase{"plain", false, -1, -1}, AttCase{"flash", true, -1, -1},
                                           AttCase{"limited_plain", false, 2, 0},
                                           AttCase{"limited_flash", true, 2, 0},
                                           AttCase{"limited_both_sides", false, 1, 2}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(RelPosAttentionTest, FlashAndPlainAgreeWithF16KeysAndValues) {
  CpuGraph g;
  Layer l(g, 3);
  std::vector<float> xh, posh;
  ggml_tensor* x = g.random({C, 6, 2}, xh);
  // Six frames need 2 * 6 - 1 = 11 rows.
  ggml_tensor* pos = g.random({C, 11}, posh);
  ConformerConfig cfg = test_config();
  const auto plain = g.compute(conformer::rel_pos_mhsa(g.ctx(), x, pos, l.w, cfg, nullptr, nullptr, nullptr));
  cfg.use_flash = true;
  cfg.kv_type = GGML_TYPE_F16;
  const auto flash = g.compute(conformer::rel_pos_mhsa(g.ctx(), x, pos, l.w, cfg, nullptr, nullptr, nullptr));
  // Half-precision keys and values round, so the two paths agree only within this wider bound.
  EXPECT_LT(max_abs_diff(flash, plain), 5e-3);
}

// With separate queries the table must have exactly T_q + T_kv - 1 rows: 2 queries over 6 keys
// span distances -1 to 5, which is 7 rows. The 8-row table must be refused with a null result.
TEST(RelPosAttentionTest, RectangularNeedsExactTable) {
  CpuGraph g;
  Layer l(g, 3);
  std::vector<float> qh, kvh, pos7, pos8;
  ggml_tensor* q = g.random({C, 2, 1}, qh);
  ggml_tensor* kv = g.random({C, 6, 1}, kvh);
  // The queries go in as an extra argument below, while the usual input supplies the keys and
  // values.
  ConformerConfig cfg = test_config();
  ggml_tensor* bad =
      conformer::rel_pos_mhsa(g.ctx(), kv, g.random({C, 8}, pos8), l.w, cfg, q, nullptr, nullptr);
  EXPECT_EQ(bad, nullptr);
  ggml_tensor* good =
      conformer::rel_pos_mhsa(g.ctx(), kv, g.random({C, 7}, pos7), l.w, cfg, q, nullptr, nullptr);
  ASSERT_NE(good, nullptr);
  const auto out = g.compute(good);
  // Row k of the table serves j - i = k - (T_q - 1).
  const Mat ref = ref_attention(l, to_mat(qh), to_mat(kvh), to_mat(pos7), 2, 6, 7, 1, -1, -1);
  EXPECT_LT(max_abs_diff(out, ref), 1e-5);
}

// Compares a whole block with the chained references, and fixes the names and order in which the
// tap reports the stages.
TEST(ConformerBlockTest, LayerMatchesReferenceAndTaps) {
  CpuGraph g;
  Layer l(g, 3);
  const int t = 4;
  std::vector<float> xh, posh;
  ggml_tensor* x = g.random({C, t, 1}, xh);
  ggml_tensor* pos = g.random({C, 2 * t - 1}, posh);
  ConformerConfig cfg = test_config(3);
  std::vector<std::string> taps;
  // The lambda captures nothing, so it converts to a plain function pointer; the vector reaches it
  // through the user pointer and must outlive the build.
  BlockTap tap{[](void* user, const char* name, ggml_tensor*) {
                 static_cast<std::vector<std::string>*>(user)->push_back(name);
               },
               &taps};
  const auto out = g.compute(conformer_block(g.ctx(), x, pos, l.w, cfg, &tap));
  EXPECT_EQ(taps, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));

  Mat r = ref_ff_half(l, to_mat(xh), t, false);
  // Attention sees the normalised input, while its result is added to the unnormalised r. The
  // convolution below follows the same pattern.
  const Mat a = ref_layer_norm(r, &l.att_nw, &l.att_nb, C, t, 1e-5);
  const Mat att = ref_attention(l, a, a, to_mat(posh), t, t, 2 * t - 1, t - 1, -1, -1);
  for (size_t i = 0; i < r.size(); ++i) r[i] += att[i];
  const Mat conv =
      ref_conv_module(l, ref_layer_norm(r, &l.conv_nw, &l.conv_nb, C, t, 1e-5), t, 3, 1, 1, false);
  for (size_t i = 0; i < r.size(); ++i) r[i] += conv[i];
  r = ref_ff_half(l, r, t, true);
  // The final norm applies to the whole sum, after the last residual.
  r = ref_layer_norm(r, &l.fin_w, &l.fin_b, C, t, 1e-5);
  EXPECT_LT(max_abs_diff(out, r), 1e-4);
}

// With 4 cached and 2 fresh frames the new cache is the last 2 old frames plus the 2 fresh ones;
// with 6 fresh frames nothing old remains and only the last 4 fresh ones are kept.
TEST(ConformerBlockTest, ChannelCacheKeepsTheLastFrames) {
  struct Case {
    int cache, fresh;
  };
  for (const Case& k : {Case{4, 2}, Case{4, 6}}) {
    CpuGraph g;
    Layer l(g, 3);
    std::vector<float> xh, posh, cacheh;
    ggml_tensor* x = g.random({C, k.fresh, 1}, xh);
    ggml_tensor* cache = g.random({C, k.cache, 1}, cacheh);
    // Queries are the fresh frames, and keys are the cache plus the fresh frames, so the table has
    // fresh + (cache + fresh) - 1 rows: 7 for the first case, 15 for the second.
    ggml_tensor* pos = g.random({C, k.fresh + k.cache + k.fresh - 1}, posh);
    ggml_tensor* cache_out = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, C, k.cache, 1);
    ConformerConfig cfg = test_config(3);
    cfg.channel_cache_in = cache;
    cfg.channel_cache_out = cache_out;
    cfg.cache_graph = ggml_new_graph(g.ctx());
    ggml_tensor* out = conformer_block(g.ctx(), x, pos, l.w, cfg, nullptr);
    ASSERT_NE(out, nullptr);
    g.compute(out);
    ggml_graph_compute_with_ctx(g.ctx(), cfg.cache_graph, 1);
    // The cache stores the normalised attention input, taken after the first feed-forward half,
    // and not the block's output.
    const Mat a =
        ref_layer_norm(ref_ff_half(l, to_mat(xh), k.fresh, false), &l.att_nw, &l.att_nb, C, k.fresh, 1e-5);
    Mat all = to_mat(cacheh);
    all.insert(all.end(), a.begin(), a.end());
    // The tail of old cache plus fresh frames, C values per frame, covers both cases with one
    // expression.
    const Mat expected(all.end() - C * k.cache, all.end());
    EXPECT_LT(max_abs_diff(CpuGraph::read(cache_out), expected), 1e-5);
  }
}

// Each of three stages halves the time axis, rounding up: 100 to 50 to 25 to 13.
TEST(PreEncodeTest, SubsamplesTimeByEight) {
  CpuGraph g;
  const int mels = 16, ch = 4;
  // One scratch vector serves every tensor, since this test checks shapes and names and never the
  // values.
  std::vector<float> h;
  PreEncodeWeights w;
  w.conv0_w = g.random({3, 3, 1, ch}, h);
  w.conv0_b = g.random({ch}, h);
  w.conv2_w = g.random({3, 3, 1, ch}, h);
  w.conv2_b = g.random({ch}, h);
  w.conv3_w = g.random({1, 1, ch, ch}, h);
  w.conv3_b = g.random({ch}, h);
  w.conv5_w = g.random({3, 3, 1, ch}, h);
  w.conv5_b = g.random({ch}, h);
  w.conv6_w = g.random({1, 1, ch, ch}, h);
  w.conv6_b = g.random({ch}, h);
  // The projection's input width is the remaining 2 mel bins times ch channels, 8 in all.
  w.out_w = g.random({2 * ch, C}, h);  // 16 mels -> 8 -> 4 -> 2
  w.out_b = g.random({C}, h);
  ggml_tensor* mel = g.random({100, mels, 1, 1}, h);
  PreEncodeMasks masks;
  ggml_tensor* out =
      conformer_pre_encode(g.ctx(), w, mel, PreEncodeOptions{}, "enc.pre_encode", "test", &masks);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->ne[0], C);
  EXPECT_EQ(out->ne[1], 13);
  ASSERT_NE(masks.s1, nullptr);
  EXPECT_EQ(masks.s1->ne[1], 50);
  EXPECT_EQ(masks.s2->ne[1], 25);
  EXPECT_EQ(masks.s3->ne[1], 13);
  EXPECT_STREQ(ggml_get_name(out), "enc.pre_encode.out");
  // A width of 3 * ch = 12 does not fit the 8 flattened features, so the builder must return null.
  w.out_w = g.random({3 * ch, C}, h);
  EXPECT_EQ(conformer_pre_encode(g.ctx(), w, mel, PreEncodeOptions{}, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace transcribe

namespace transcribe {
namespace {

// The families compute on a backend scheduler with a graph-only context; the -inf columns of
// the limited context are graph-made tensors that the scheduler must place and allocate.
TEST(RelPosAttentionTest, RunsOnTheScheduler) {
  for (const bool limited : {false, true}) {
    CpuGraph g;
    Layer l(g, 3);
    const int t = 5, rows = limited ? 3 : 2 * t - 1;
    std::vector<float> xh, posh;
    // Only the host values are wanted here; the graph's real inputs are created in ctx below and
    // filled after allocation.
    g.random({C, t, 1}, xh);
    g.random({C, rows}, posh);
    ConformerConfig cfg = test_config();
    cfg.att_left = limited ? 2 : -1;
    cfg.att_right = limited ? 0 : -1;

    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 1);
    // The weights live in the harness's own memory: present it as a CPU weight buffer.
    ggml_backend_buffer_t weights =
        ggml_backend_cpu_buffer_from_ptr(ggml_get_mem_buffer(g.ctx()), ggml_get_mem_size(g.ctx()));
    for (ggml_tensor* tensor = ggml_get_first_tensor(g.ctx()); tensor != nullptr;
         tensor = ggml_get_next_tensor(g.ctx(), tensor)) {
      // The scheduler tells from a tensor's buffer that it already has memory and where it lives,
      // so every harness tensor needs one before the graph is allocated.
      tensor->buffer = weights;
    }
    ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 2048, false, true);
    // no_alloc is set, so this context holds headers and the graph only; the scheduler supplies
    // the data memory.
    ggml_init_params params{ggml_tensor_overhead() * 2048 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, t, 1);
    ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, rows);
    ggml_set_input(x);
    ggml_set_input(pos);
    ggml_tensor* out = conformer::rel_pos_mhsa(ctx, x, pos, l.w, cfg, nullptr, nullptr, nullptr);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    // Inputs can be written only now, as they have no memory before the graph is allocated.
    ggml_backend_tensor_set(x, xh.data(), 0, xh.size() * sizeof(float));
    ggml_backend_tensor_set(pos, posh.data(), 0, posh.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    std::vector<float> y(ggml_nelements(out));
    ggml_backend_tensor_get(out, y.data(), 0, y.size() * sizeof(float));
    const Mat ref = ref_attention(l, to_mat(xh), to_mat(xh), to_mat(posh), t, t, rows, limited ? 2 : t - 1,
                                  cfg.att_left, cfg.att_right);
    EXPECT_LT(max_abs_diff(y, ref), 1e-5) << limited;
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    // This buffer only wraps the harness's memory, so freeing it leaves that memory to g. The
    // backend goes last because the scheduler uses it.
    ggml_backend_buffer_free(weights);
    ggml_backend_free(backend);
  }
}

}  // namespace
}  // namespace transcribe
