/*
 * Builds each graph block on a CPU graph with seeded random weights, computes it, and compares the
 * output with plain loops evaluated in double precision. The random helper fills a graph tensor
 * and a host vector with the same numbers, so both sides start from equal data. The SAN-M
 * reference lives in a struct that owns the host weights and replays one sequence at a time, while
 * the Shaw reference is written out inside its test. Reference loops push values with ggml's first
 * extent running fastest, because the comparison goes element by element. The remaining tests pin
 * the position table and the environment switches.
 */
#include "speech/core/graph_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/speech/core/graph_test_util.h"
#include "tests/speech/core/tokenizer_test_util.h"

namespace transcribe {
namespace {

using testing_util::CpuGraph;
using testing_util::Mat;
using testing_util::max_abs_diff;
using testing_util::ref_layer_norm;
using testing_util::ref_linear;

TEST(GraphHelpersTest, Conv1dIm2colMatchesDirectSum) {
  for (int batch : {1, 2}) {
    CpuGraph g;
    const int k = 3, cin = 3, cout = 4, t = 9, stride = 2, pad = 1, dil = 1;
    std::vector<float> kh, xh;
    ggml_tensor* kernel = g.random({k, cin, cout}, kh);
    ggml_tensor* x = g.random({t, cin, batch}, xh);
    const auto out = g.compute(conv1d_im2col(g.ctx(), kernel, x, stride, pad, dil));
    // Standard convolution length: (9 + 2 - 2 - 1) / 2 + 1 = 5 frames here. A wrong count makes
    // the sizes differ, which max_abs_diff reports as infinity.
    const int t_out = (t + 2 * pad - dil * (k - 1) - 1) / stride + 1;
    Mat ref;
    // Batch outermost and frame innermost matches an output of extents [t_out, cout, batch];
    // another nesting would compare unrelated elements.
    for (int b = 0; b < batch; ++b)
      for (int o = 0; o < cout; ++o)
        for (int f = 0; f < t_out; ++f) {
          double acc = 0;
          for (int c = 0; c < cin; ++c)
            for (int j = 0; j < k; ++j) {
              // Position in the unpadded input. For f = 0 and j = 0 it is -1, which lies in the
              // zero padding and therefore adds nothing to the sum.
              const int src = f * stride + j * dil - pad;
              if (src >= 0 && src < t) acc += kh[(o * cin + c) * k + j] * xh[(b * cin + c) * t + src];
            }
          ref.push_back(acc);
        }
    EXPECT_LT(max_abs_diff(out, ref), 1e-5) << batch;
  }
}

// Each output channel reads only its own input channel, which is why the kernel's middle extent is
// 1. With k = 5 and pad = 2 the length is kept: 8 + 4 - 5 + 1 = 8 frames.
TEST(GraphHelpersTest, DepthwiseConvBatchedAndSingle) {
  for (int batch : {1, 3}) {
    CpuGraph g;
    const int k = 5, c = 4, t = 8, pad = 2;
    std::vector<float> kh, xh;
    ggml_tensor* kernel = g.random({k, 1, c}, kh);
    ggml_tensor* x = g.random({t, c, batch}, xh);
    const auto out = g.compute(conv1d_depthwise(g.ctx(), kernel, x, 1, pad, 1));
    Mat ref;
    for (int b = 0; b < batch; ++b)
      for (int ch = 0; ch < c; ++ch)
        for (int f = 0; f < t; ++f) {
          double acc = 0;
          for (int j = 0; j < k; ++j) {
            const int src = f + j - pad;
            if (src >= 0 && src < t) acc += kh[ch * k + j] * xh[(b * c + ch) * t + src];
          }
          ref.push_back(acc);
        }
    EXPECT_LT(max_abs_diff(out, ref), 1e-5) << batch;
  }
}

TEST(GraphHelpersTest, SinusoidalTable) {
  std::vector<float> table;
  // Width 4 gives two frequencies, 1 and 1e-4, with the sines in the first half and the cosines in
  // the second. The single row is position 1, not 0, so the first entry is sin(1).
  sinusoidal_pos_table(table, 4, 1);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_FLOAT_EQ(table[0], std::sin(1.0));
  EXPECT_FLOAT_EQ(table[1], std::sin(1e-4));
  EXPECT_FLOAT_EQ(table[2], std::cos(1.0));
  EXPECT_FLOAT_EQ(table[3], std::cos(1e-4));
  // The table still holds four non-zero values from the call above, so this also checks that old
  // contents are replaced rather than appended to. Width 3 with two positions must come out as six
  // zeros.
  sinusoidal_pos_table(table, 3, 2);
  EXPECT_EQ(table, std::vector<float>(6, 0.0f));
  sinusoidal_pos_table(table, 5, 1);
  EXPECT_EQ(table[4], 0.0f);  // odd width: last column stays zero
}

TEST(GraphHelpersTest, DirectPointwiseSwitches) {
  struct Case {
    const char* backend;
    const char* on;
    const char* off;
    bool expected;
  };
  // With neither variable set the backend name decides: Vulkan0 gives false, Metal gives true. A
  // value of "1" overrides that default, while "0" counts as not set, as the last two cases show.
  for (const Case& c : {Case{"Vulkan0", nullptr, nullptr, false}, Case{"Vulkan0", "1", nullptr, true},
                        Case{"Metal", nullptr, nullptr, true}, Case{"Metal", nullptr, "1", false},
                        Case{"Vulkan0", "0", nullptr, false}, Case{"CPU", nullptr, "0", true}}) {
    // The environment belongs to the whole process, so each case sets or clears both variables;
    // otherwise a value from the previous case would leak into this one.
    if (c.on)
      setenv("TRANSCRIBE_CONV_DIRECT_PW", c.on, 1);
    else
      unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
    if (c.off)
      setenv("TRANSCRIBE_CONV_NO_DIRECT_PW", c.off, 1);
    else
      unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
    EXPECT_EQ(use_direct_conv_pw(c.backend), c.expected)
        << c.backend << " " << (c.on ? c.on : "-") << " " << (c.off ? c.off : "-");
  }
  unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
  unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
  setenv("TEST_SWITCH_OFF", "1", 1);
  EXPECT_FALSE(env_switch("TEST_SWITCH_ON", "TEST_SWITCH_OFF", true));
  // The off variable is still set from the step above, so this shows that the on variable wins
  // when both are present. It also shows that "yes" is accepted as well as "1".
  setenv("TEST_SWITCH_ON", "yes", 1);
  EXPECT_TRUE(env_switch("TEST_SWITCH_ON", "TEST_SWITCH_OFF", false));
  unsetenv("TEST_SWITCH_ON");
  unsetenv("TEST_SWITCH_OFF");
  EXPECT_TRUE(env_switch("TEST_SWITCH_ON", "TEST_SWITCH_OFF", true));
}

// ---- SAN-M ----

constexpr int NF = 8, NH = 2, KF = 3;

// One set of SAN-M layer weights held twice: as tensors in the graph's context for the code under
// test, and as host vectors for the reference. The tensors belong to the CpuGraph, so it must
// outlive any graph use of w.
struct Sanm {
  SanmLayerWeights w;
  std::vector<float> n1w, n1b, qkv_w, qkv_b, out_w, out_b, fsmn, n2w, n2b, w1, b1, w2, b2;
  int in;
  // The draws come from one seeded generator, so changing the order of these calls changes every
  // later weight. Only the first norm and the qkv projection see the input width; everything after
  // them works at NF.
  Sanm(CpuGraph& g, int in_width) : in(in_width) {
    w.norm1_w = g.random({in}, n1w);
    w.norm1_b = g.random({in}, n1b);
    w.qkv_w = g.random({in, 3 * NF}, qkv_w);
    w.qkv_b = g.random({3 * NF}, qkv_b);
    w.out_w = g.random({NF, NF}, out_w);
    w.out_b = g.random({NF}, out_b);
    w.fsmn_w = g.random({KF, 1, NF}, fsmn);
    w.norm2_w = g.random({NF}, n2w);
    w.norm2_b = g.random({NF}, n2b);
    w.ffn_w1 = g.random({NF, 16}, w1);
    w.ffn_b1 = g.random({16}, b1);
    w.ffn_w2 = g.random({16, NF}, w2);
    w.ffn_b2 = g.random({NF}, b2);
  }

  // One sequence x [in, T]; att_mask and fsmn_mask per frame (null = none).
  Mat layer(const Mat& x, int t, const std::vector<float>* att_mask, const std::vector<float>* fsmn_mask,
            bool residual) const {
    const Mat h = ref_layer_norm(x, &n1w, &n1b, in, t, 1e-12);
    const Mat qkv = ref_linear(qkv_w, &qkv_b, h, in, 3 * NF, t);
    // One projection yields query, key and value side by side in each frame, as parts 0, 1 and 2.
    // Frame 1, part 2, channel 3 is at 1 * 24 + 16 + 3 = 43.
    auto at = [&](int part, int f, int c) { return qkv[f * 3 * NF + part * NF + c]; };
    Mat memory(static_cast<size_t>(NF) * t);
    for (int f = 0; f < t; ++f)
      for (int c = 0; c < NF; ++c) {
        // The memory branch starts from the frame's own value, unmasked, and adds a depthwise
        // convolution over the masked neighbours. That built-in residual is separate from the
        // layer's optional one.
        double acc = at(2, f, c);
        for (int j = 0; j < KF; ++j) {
          // Centres the kernel: with KF = 3, frame 0 looks at frames -1, 0 and 1, and the first is
          // skipped.
          const int src = f + j - (KF - 1) / 2;
          if (src >= 0 && src < t)
            acc += fsmn[c * KF + j] * at(2, src, c) * (fsmn_mask ? (*fsmn_mask)[src] : 1.0);
        }
        memory[f * NF + c] = acc;
      }
    const int d = NF / NH;
    Mat ctx(static_cast<size_t>(NF) * t, 0.0);
    for (int hh = 0; hh < NH; ++hh)
      for (int i = 0; i < t; ++i) {
        std::vector<double> s(t);
        double mx = -INFINITY, sum = 0;
        for (int j = 0; j < t; ++j) {
          double dot = 0;
          for (int e = 0; e < d; ++e) dot += at(0, i, hh * d + e) * at(1, j, hh * d + e);
          // The mask is added before the division by sqrt(d). With d = 4 a masked score of about
          // -1e30 becomes -5e29, which still vanishes in the softmax.
          s[j] = (dot + (att_mask ? (*att_mask)[j] : 0.0)) / std::sqrt(double(d));
          mx = std::max(mx, s[j]);
        }
        // Subtracting the maximum keeps exp from overflowing and leaves the weights unchanged
        // after division by the sum. The assignment stores the unnormalised weight back into s,
        // which the next loop relies on.
        for (double& v : s) sum += (v = std::exp(v - mx));
        for (int j = 0; j < t; ++j)
          for (int e = 0; e < d; ++e) ctx[i * NF + hh * d + e] += s[j] / sum * at(2, j, hh * d + e);
      }
    Mat y = ref_linear(out_w, &out_b, ctx, NF, NF, t);
    // Adding x is only meaningful when the input is NF wide. With a wider input, index i would
    // pair different frames and channels, so layer 0 runs with residual off.
    for (size_t i = 0; i < y.size(); ++i) y[i] += memory[i] + (residual ? x[i] : 0.0);
    // The feed-forward part normalises a copy, so y stays intact for the addition at the end.
    Mat f = ref_layer_norm(y, &n2w, &n2b, NF, t, 1e-12);
    f = ref_linear(w1, &b1, f, NF, 16, t);
    for (double& v : f) v = std::max(v, 0.0);
    f = ref_linear(w2, &b2, f, 16, NF, t);
    for (size_t i = 0; i < y.size(); ++i) y[i] += f[i];
    return y;
  }
};

struct SanmCase {
  const char* name;
  int batch;
  bool flash, masks, layer0;
};

class SanmTest : public ::testing::TestWithParam<SanmCase> {};

TEST_P(SanmTest, LayerMatchesReference) {
  const SanmCase& p = GetParam();
  CpuGraph g;
  const int in = p.layer0 ? 12 : NF;
  const int t = 6;
  Sanm s(g, in);
  std::vector<float> xh;
  ggml_tensor* x = g.random({in, t, p.batch}, xh);
  SanmAttentionConfig cfg;
  cfg.n_heads = NH;
  cfg.n_feat = NF;
  cfg.fsmn_kernel = KF;
  cfg.use_flash = p.flash;
  // Per batch row: the last `b` frames are padding.
  std::vector<float> att(t * p.batch, 0.0f), keep(t * p.batch, 1.0f);
  if (p.masks) {
    // Row b masks its last b + 1 frames: with t = 6, row 0 masks frame 5 and row 1 masks frames 4
    // and 5. Different lengths per row expose a mask applied to the wrong sequence.
    for (int b = 0; b < p.batch; ++b)
      for (int f = t - b - 1; f < t; ++f) {
        att[b * t + f] = -1e30f;
        keep[b * t + f] = 0.0f;
      }
    // The attention mask holds values to add to scores, 0 or -1e30, while the FSMN mask holds
    // factors, 1 or 0. The extents of 1 leave one entry per frame and row to broadcast.
    cfg.att_mask = g.tensor({t, 1, 1, p.batch}, att);
    cfg.fsmn_mask = g.tensor({1, t, p.batch}, keep);
  }
  ggml_tensor* y =
      p.layer0 ? sanm_encoder_layer0(g.ctx(), x, s.w, cfg) : sanm_encoder_layer(g.ctx(), x, s.w, cfg);
  const auto out = g.compute(y);
  Mat ref;
  for (int b = 0; b < p.batch; ++b) {
    // The reference handles a single sequence, so row b is cut out of the batch, where each row
    // takes in * t consecutive values.
    const Mat xb(xh.begin() + b * in * t, xh.begin() + (b + 1) * in * t);
    const std::vector<float> ab(att.begin() + b * t, att.begin() + (b + 1) * t);
    const std::vector<float> kb(keep.begin() + b * t, keep.begin() + (b + 1) * t);
    const Mat yb = s.layer(xb, t, p.masks ? &ab : nullptr, p.masks ? &kb : nullptr, !p.layer0);
    ref.insert(ref.end(), yb.begin(), yb.end());
  }
  EXPECT_LT(max_abs_diff(out, ref), p.flash ? 3e-3 : 1e-4);
}

// Both flash cases run without masks; masking is exercised only on the non-flash path, and the
// wider input only by the layer 0 case.
INSTANTIATE_TEST_SUITE_P(Cases, SanmTest,
                         ::testing::Values(SanmCase{"single", 1, false, false, false},
                                           SanmCase{"flash", 1, true, false, false},
                                           SanmCase{"batched_masked", 2, false, true, false},
                                           SanmCase{"batched_flash", 2, true, false, false},
                                           SanmCase{"layer0_wider_input", 1, false, false, true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ---- Shaw block attention ----

struct ShawCase {
  const char* name;
  int t_enc, n_blocks, batch;
  bool pad_tensor;
};

class ShawTest : public ::testing::TestWithParam<ShawCase> {};

TEST_P(ShawTest, MatchesReference) {
  const ShawCase& p = GetParam();
  // A block of 3 has relative offsets from -2 to 2, hence 2 * 3 - 1 = 5 rows in the position
  // table.
  constexpr int Cc = 8, Hh = 2, Dd = 3, blk = 3, rows = 2 * blk - 1;
  CpuGraph g;
  std::vector<float> nw, nb, qw, kvw, table, ow, ob, xh, maskh;
  ShawAttentionWeights w;
  w.norm_w = g.random({Cc}, nw);
  w.norm_b = g.random({Cc}, nb);
  w.query_w = g.random({Cc, Hh * Dd}, qw);
  w.kv_w = g.random({Cc, 2 * Hh * Dd}, kvw);
  w.rel_table = g.random({Dd, rows}, table);
  w.out_w = g.random({Hh * Dd, Cc}, ow);
  w.out_b = g.random({Cc}, ob);
  ggml_tensor* x = g.random({Cc, p.t_enc, p.batch}, xh);
  const int t_pad = p.n_blocks * blk;
  std::vector<int32_t> idx(blk * blk);
  // Key minus query, shifted by blk - 1 so that it can index the table: query 2 with key 0 gives
  // row 0, query 0 with key 2 gives row 4.
  for (int i = 0; i < blk; ++i)
    for (int j = 0; j < blk; ++j) idx[i * blk + j] = j - i + blk - 1;
  const int nbk = p.n_blocks * p.batch;
  maskh.assign(blk * blk * nbk, 0.0f);
  // Only the first block of the first batch row gets a masked entry, so a mask applied to the
  // wrong block or row changes the result.
  maskh[1] = -1e30f;  // block 0: query 0 may not see key 1
  ggml_tensor* mask = g.tensor({blk, blk, nbk}, maskh);
  ggml_tensor* zero_pad = nullptr;
  if (p.pad_tensor)
    zero_pad = g.tensor({Cc, t_pad - p.t_enc, p.batch}, std::vector<float>(Cc * (t_pad - p.t_enc) * p.batch));
  ggml_tensor* y = granite_conformer::shaw_block_attn(g.ctx(), x, zero_pad, g.i32(idx), mask, w, Hh, Dd,
                                                      1e-5f, blk, p.n_blocks, p.t_enc);
  // When the frames do not fill the blocks and no padding tensor is supplied, the builder must
  // return null, and there is no graph to compute.
  if (p.t_enc < t_pad && !p.pad_tensor) {
    EXPECT_EQ(y, nullptr);
    return;
  }
  ASSERT_NE(y, nullptr);
  const auto out = g.compute(y);
  Mat ref;
  for (int b = 0; b < p.batch; ++b) {
    Mat h = ref_layer_norm(Mat(xh.begin() + b * Cc * p.t_enc, xh.begin() + (b + 1) * Cc * p.t_enc), &nw, &nb,
                           Cc, p.t_enc, 1e-5);
    // Padding is appended after the norm. A zero frame sent through the norm would come out as the
    // norm's bias instead of zero.
    h.resize(static_cast<size_t>(Cc) * t_pad, 0.0);
    const Mat q = ref_linear(qw, nullptr, h, Cc, Hh * Dd, t_pad);
    const Mat kv = ref_linear(kvw, nullptr, h, Cc, 2 * Hh * Dd, t_pad);
    Mat ctx(static_cast<size_t>(Hh) * Dd * t_pad, 0.0);
    for (int bl = 0; bl < p.n_blocks; ++bl)
      for (int hh = 0; hh < Hh; ++hh)
        for (int i = 0; i < blk; ++i) {
          const int qi = bl * blk + i;
          std::vector<double> s(blk);
          double mx = -INFINITY, sum = 0;
          for (int j = 0; j < blk; ++j) {
            // Keys come from the query's own block only, so no score crosses a block boundary.
            const int kj = bl * blk + j;
            double dot = 0, pos = 0;
            for (int e = 0; e < Dd; ++e) {
              const double qv = q[qi * Hh * Dd + hh * Dd + e];
              dot += qv * kv[kj * 2 * Hh * Dd + hh * Dd + e];
              pos += qv * table[idx[i * blk + j] * Dd + e];
            }
            // The mask is added after scaling here, unlike in the SAN-M reference.
            s[j] =
                (dot + pos) / std::sqrt(double(Dd)) + maskh[(b * p.n_blocks + bl) * blk * blk + i * blk + j];
            mx = std::max(mx, s[j]);
          }
          for (double& v : s) sum += (v = std::exp(v - mx));
          for (int j = 0; j < blk; ++j)
            for (int e = 0; e < Dd; ++e)
              ctx[qi * Hh * Dd + hh * Dd + e] +=
                  s[j] / sum * kv[(bl * blk + j) * 2 * Hh * Dd + Hh * Dd + hh * Dd + e];
        }
    // Frames are the outermost order in ctx, so shortening it drops exactly the padded frames
    // before the output projection.
    ctx.resize(static_cast<size_t>(Hh) * Dd * p.t_enc);
    const Mat yb = ref_linear(ow, &ob, ctx, Hh * Dd, Cc, p.t_enc);
    ref.insert(ref.end(), yb.begin(), yb.end());
  }
  EXPECT_LT(max_abs_diff(out, ref), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShawTest,
                         ::testing::Values(ShawCase{"whole_blocks", 6, 2, 1, false},
                                           ShawCase{"one_frame_more_padded", 7, 3, 2, true},
                                           ShawCase{"missing_pad", 7, 3, 1, false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(ShawTest, MissingPadLogs) {
  // Two blocks of 3 need 6 frames but the input has 5, so the null zero_pad must be reported. The
  // vector h is overwritten by each draw because no reference is computed.
  CpuGraph g;
  std::vector<float> h;
  ShawAttentionWeights w;
  w.query_w = g.random({4, 4}, h);
  w.kv_w = g.random({4, 8}, h);
  testing_util::LogCapture log;
  EXPECT_EQ(granite_conformer::shaw_block_attn(g.ctx(), g.random({4, 5, 1}, h), nullptr, g.i32({0}), nullptr,
                                               w, 1, 4, 1e-5f, 3, 2, 5),
            nullptr);
  // This has to be an assertion that stops the test, since the next line indexes the first log
  // entry.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
}

}  // namespace
}  // namespace transcribe
