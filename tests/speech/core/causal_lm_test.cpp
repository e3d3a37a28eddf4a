/*
 * Checks the decoder code in causal_lm and the greedy decode loops by comparing them with results
 * computed another way. Small helpers for cache size, masks and environment settings are tested
 * against fixed values, and one decoder block is compared with a plain double-precision loop. A
 * tiny model then runs through the Decoder helper, where cached steps, chunked prefill and batched
 * decoding must agree with simpler runs of the same weights. The encoder-decoder loop runs on a
 * fake step graph whose tokens come from a table, so capacity growth and stop conditions can be
 * counted exactly. Graph tests share one order: declare inputs, build, allocate, set values,
 * compute, read.
 */
#include "speech/core/causal_lm.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "speech/core/batched_decode.h"
#include "tests/speech/core/causal_lm_test_util.h"
#include "tests/speech/core/tokenizer_test_util.h"

namespace transcribe {
namespace {

using causal_lm::KvCache;
using testing_util::causal_mask_f16;
using testing_util::HostLayer;
using testing_util::iota_i32;
using testing_util::iota_i64;
using testing_util::LogCapture;
using testing_util::SchedGraph;
using testing_util::TinyLm;
using testing_util::TinyLmDims;

// ---- sizing, masks, chunking ----

TEST(CausalLmTest, KvGrowSize) {
  struct Case {
    int needed, max, expected;
  };
  // The sizes start at 1024 and go through 2048 and 4096, then continue in steps of 4096: 10000
  // gives 12288, which is 3 * 4096, and not the next power of two, 16384. The maximum wins over
  // both the step and the 1024 floor, so 5000 with a maximum of 6000 gives 6000, 100 with 512
  // gives 512, and a maximum of 0 gives 0.
  for (const Case& c :
       {Case{1, 1 << 20, 1024}, Case{0, 1 << 20, 1024}, Case{1024, 1 << 20, 1024}, Case{1025, 1 << 20, 2048},
        Case{4096, 1 << 20, 4096}, Case{4097, 1 << 20, 8192}, Case{10000, 1 << 20, 12288},
        Case{5000, 6000, 6000}, Case{100, 512, 512}, Case{50, 0, 0}}) {
    EXPECT_EQ(causal_lm::kv_grow_size(c.needed, c.max), c.expected) << c.needed << " " << c.max;
  }
}

TEST(CausalLmTest, PrefillMask) {
  const auto m = causal_mask_f16(6, 2, 3);
  const float inf = INFINITY;
  // Two rows of six cache cells with three cells already filled. Row i may see cells 0 to 3 + i,
  // so the first row opens four cells and the second five; the rest are minus infinity and vanish
  // in the softmax.
  const std::vector<float> expected = {0, 0, 0, 0, -inf, -inf, 0, 0, 0, 0, 0, -inf};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ggml_fp16_to_fp32(m[i]), expected[i]) << i;
  std::vector<ggml_fp16_t> untouched(12, ggml_fp32_to_fp16(7.0f));
  LogCapture log;
  // Five past cells plus a chunk of two need seven cells, but the mask is six wide. The call must
  // log once and leave the buffer alone, which the fill value 7 makes visible.
  causal_lm::prefill_mask(untouched.data(), 6, 2, 5);
  for (auto v : untouched) EXPECT_EQ(ggml_fp16_to_fp32(v), 7.0f);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "causal_lm prefill mask: bad geometry (max_n_kv=6 T_chunk=2 n_past=5)");
}

TEST(CausalLmTest, PrefillChunkSize) {
  struct Case {
    const char* value;
    int expected;
    bool warns;
  };
  // Unset and empty both mean the default without a warning. The bounds 1 and 32768 are inclusive,
  // and text that doesn't parse is reported like a number out of range. Trailing text after a
  // valid number is ignored, so "100abc" gives 100 silently.
  for (const Case& c : {Case{nullptr, 2048, false}, Case{"", 2048, false}, Case{"512", 512, false},
                        Case{"32768", 32768, false}, Case{"0", 2048, true}, Case{"40000", 2048, true},
                        Case{"-5", 2048, true}, Case{"abc", 2048, true}, Case{"100abc", 100, false}}) {
    if (c.value)
      setenv("TRANSCRIBE_PREFILL_CHUNK", c.value, 1);
    else
      unsetenv("TRANSCRIBE_PREFILL_CHUNK");
    // A new capture for each case keeps the line count at zero or one for that case alone.
    LogCapture log;
    EXPECT_EQ(causal_lm::prefill_chunk_size(), c.expected) << (c.value ? c.value : "unset");
    ASSERT_EQ(log.lines.size(), c.warns ? 1u : 0u) << (c.value ? c.value : "unset");
    if (c.warns) {
      EXPECT_EQ(log.lines[0].second, std::string("TRANSCRIBE_PREFILL_CHUNK=") + c.value +
                                         " out of range (1..32768) \xE2\x80\x94 using 2048");
    }
  }
  // The environment belongs to the whole process, so a value left here would change the chunk size
  // seen by tests that run later.
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
}

TEST(CausalLmTest, KvInitAndFree) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  KvCache kv;
  {
    LogCapture log;
    // The last argument is the element type of the cache: elsewhere in these tests 0 gives 32-bit
    // floats and 1 gives 16-bit floats. Any failure must leave the buffer null, so that the same
    // object can be initialised again below.
    EXPECT_FALSE(causal_lm::kv_init(kv, backend, 16, 2, 4, 1, 2));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "causal_lm kv_init: unsupported kv_type=2");
    EXPECT_EQ(kv.buffer, nullptr);
  }
  ASSERT_TRUE(causal_lm::kv_init(kv, backend, 1024, 2, 64, 4, 1));
  // 1024 cells * 2 heads * 64 values * 4 layers = 524288 elements. At two bytes each that is
  // 1048576 bytes, the 1 << 20 expected for the value tensor.
  EXPECT_EQ(ggml_nelements(kv.k), 524288);
  EXPECT_EQ(ggml_nbytes(kv.v), 1u << 20);
  EXPECT_STREQ(ggml_get_name(kv.k), "kv_self_k");
  // The host buffer starts as ones, so reading back zeros proves that the cache memory was cleared
  // and that the read took place.
  std::vector<uint16_t> bytes(1000, 1);
  ggml_backend_tensor_get(kv.v, bytes.data(), 0, bytes.size() * 2);
  EXPECT_EQ(bytes, std::vector<uint16_t>(1000, 0));
  causal_lm::kv_free(kv);
  // Freeing twice must be harmless. The tensor pointers are reset, but n_ctx keeps its old value,
  // so n_ctx can't be used to tell whether a cache is live.
  causal_lm::kv_free(kv);
  EXPECT_EQ(kv.k, nullptr);
  EXPECT_EQ(kv.n_ctx, 1024);
  // With one sequence the batched initialiser gives the tensors their plain names; the "_batched"
  // suffix appears from the case with three sequences below.
  ASSERT_TRUE(causal_lm::kv_init_batched(kv, backend, 8, 1, 4, 2, 1, 0));
  EXPECT_STREQ(ggml_get_name(kv.v), "kv_self_v");
  causal_lm::kv_free(kv);
  ASSERT_TRUE(causal_lm::kv_init_batched(kv, backend, 8, 1, 4, 2, 3, 0));
  EXPECT_STREQ(ggml_get_name(kv.k), "kv_self_k_batched");
  EXPECT_EQ(kv.n_seq, 3);
  EXPECT_EQ(ggml_nelements(kv.k), 8 * 4 * 2 * 3);
  causal_lm::kv_free(kv);
  ggml_backend_free(backend);
}

// ---- one block against a double loop ----

struct RefState {
  std::vector<std::vector<double>> k, v;  // per position, G values each
};

// RMS norm: no mean is subtracted, and eps is added to the mean square before the root. For x =
// {3, 4} with unit weights the mean square is 12.5, the factor is about 0.283 and the result is
// about {0.85, 1.13}.
std::vector<double> rms(const std::vector<double>& x, const std::vector<float>& w, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double s = 1 / std::sqrt(ss / x.size() + eps);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * s * w[i];
  return y;
}

std::vector<double> matvec(const std::vector<float>& w, const std::vector<double>& x, int out) {
  const int in = static_cast<int>(x.size());
  std::vector<double> y(out, 0.0);
  // The weights are stored one output row after another with `in` values per row, the memory order
  // of a ggml matrix whose ne[0] is the input size. The input size is taken from x, so x must have
  // the full width.
  for (int o = 0; o < out; ++o)
    for (int i = 0; i < in; ++i) y[o] += w[static_cast<size_t>(o) * in + i] * x[i];
  return y;
}

// NeoX rotation of one head in place: dimension i pairs with i + hd/2.
void rope_neox(double* h, int hd, int pos, double theta) {
  const int half = hd / 2;
  for (int i = 0; i < half; ++i) {
    // The angle shrinks as i grows. With hd = 4 and theta = 10000, pair 0 turns by 1 radian per
    // position and pair 1 by 10000^-0.5 = 0.01.
    const double angle = pos * std::pow(theta, -2.0 * i / hd);
    // Both old values are copied first because the second assignment still needs h[i] after the
    // first has overwritten it.
    const double a = h[i], b = h[i + half];
    h[i] = a * std::cos(angle) - b * std::sin(angle);
    h[i + half] = a * std::sin(angle) + b * std::cos(angle);
  }
}

// One decoder layer for the token at `pos`, appending its key/value to `state`.
std::vector<double> ref_block(const TinyLmDims& d, const HostLayer& w, const std::vector<double>& x, int pos,
                              RefState& state) {
  const double eps = 1e-6;
  // n_rep is the number of query heads that share one key/value head. The division must be exact,
  // as with 4 heads over 2, which gives 2.
  const int hd = d.head_dim, g = d.n_head_kv * hd, n_rep = d.n_head / d.n_head_kv;
  const auto h = rms(x, w.attn_norm, eps);
  auto q = matvec(w.wq, h, d.n_head * hd);
  auto k = matvec(w.wk, h, g);
  auto v = matvec(w.wv, h, g);
  // Normalises each head separately, with one scale vector of hd values shared by the heads.
  // Normalising the whole vector at once would mix the heads and give other numbers.
  auto head_norm = [&](std::vector<double>& t, int heads, const std::vector<float>& scale) {
    if (scale.empty()) return;
    for (int hh = 0; hh < heads; ++hh) {
      std::vector<double> part(t.begin() + hh * hd, t.begin() + (hh + 1) * hd);
      part = rms(part, scale, eps);
      std::copy(part.begin(), part.end(), t.begin() + hh * hd);
    }
  };
  if (d.qk_norm) {
    head_norm(q, d.n_head, w.q_norm);
    head_norm(k, d.n_head_kv, w.k_norm);
  }
  // Rotation comes after the optional query/key norm, and it is applied to queries and keys but
  // not to values. The keys stored in `state` are therefore already normalised and rotated, the
  // same form the cache is compared with later.
  for (int hh = 0; hh < d.n_head; ++hh) rope_neox(&q[hh * hd], hd, pos, d.rope_theta);
  for (int hh = 0; hh < d.n_head_kv; ++hh) rope_neox(&k[hh * hd], hd, pos, d.rope_theta);
  // The key and value are stored before attention so that the token attends to itself. No mask is
  // needed, since `state` holds only the positions pushed so far; callers must therefore pass
  // tokens in order, starting from an empty state.
  state.k.push_back(k);
  state.v.push_back(v);
  std::vector<double> att(d.n_head * hd, 0.0);
  for (int hh = 0; hh < d.n_head; ++hh) {
    // With 4 query heads over 2 key/value heads, heads 0 and 1 read key/value head 0, and heads 2
    // and 3 read head 1.
    const int kvh = hh / n_rep;
    std::vector<double> s(state.k.size());
    double mx = -INFINITY, sum = 0;
    for (size_t j = 0; j < s.size(); ++j) {
      double dot = 0;
      for (int e = 0; e < hd; ++e) dot += q[hh * hd + e] * state.k[j][kvh * hd + e];
      s[j] = dot / std::sqrt(double(hd));
      mx = std::max(mx, s[j]);
    }
    // Subtracting the largest score makes the biggest exponent 0, so exp can't overflow and the
    // sum is at least 1. Each score is replaced by its exponential here, and the division by the
    // sum follows in the next loop.
    for (double& val : s) sum += (val = std::exp(val - mx));
    for (size_t j = 0; j < s.size(); ++j)
      for (int e = 0; e < hd; ++e) att[hh * hd + e] += s[j] / sum * state.v[j][kvh * hd + e];
  }
  auto x1 = matvec(w.wo, att, d.n_embd);
  // First residual: the block input is added before the feed-forward norm, so h2 is computed from
  // the sum.
  for (int i = 0; i < d.n_embd; ++i) x1[i] += x[i];
  const auto h2 = rms(x1, w.ffn_norm, eps);
  const auto gu = matvec(w.gate_up, h2, 2 * d.n_ff);
  std::vector<double> a(d.n_ff);
  // The fused matrix yields 2 * n_ff values: the first half is the gate and the second half the up
  // projection. The gate goes through SiLU, g / (1 + exp(-g)), and scales the up value. Swapping
  // the halves would change the result, so the packing order tested further down matters here.
  for (int i = 0; i < d.n_ff; ++i) a[i] = gu[i] / (1 + std::exp(-gu[i])) * gu[d.n_ff + i];
  const auto down = matvec(w.down, a, d.n_embd);
  for (int i = 0; i < d.n_embd; ++i) x1[i] += down[i];
  return x1;
}

// One attention layout to test. n_head must be a multiple of n_head_kv, because the reference
// divides the two to find which key/value head a query head uses.
struct BlockCase {
  const char* name;
  int n_head, n_head_kv;
  bool qk_norm, flash;
  float theta;
};

class BlockPrefillTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockPrefillTest, MatchesDoubleLoop) {
  const BlockCase& p = GetParam();
  TinyLmDims dims;
  dims.n_head = p.n_head;
  dims.n_head_kv = p.n_head_kv;
  dims.qk_norm = p.qk_norm;
  dims.rope_theta = p.theta;
  dims.n_layers = 1;
  TinyLm lm(dims);
  KvCache kv;
  // Type 0 stores 32-bit floats, which lets the cache be read back below directly into a float
  // vector. The capacity of 8 leaves room beyond the 5 tokens.
  ASSERT_TRUE(causal_lm::kv_init(kv, lm.backend, 8, dims.n_head_kv, dims.head_dim, 1, 0));
  const int t = 5;
  // The fixed seed gives the same inputs on each run, so a tolerance failure can be reproduced.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> xh(dims.n_embd * t);
  for (float& v : xh) v = u(rng);
  for (bool last_only : {false, true}) {
    SchedGraph g(lm.sched);
    ggml_tensor* x = g.input(GGML_TYPE_F32, {dims.n_embd, t});
    ggml_tensor* mask = g.input(GGML_TYPE_F16, {t, t});
    ggml_tensor* pos = g.input(GGML_TYPE_I32, {t});
    ggml_tensor* out = causal_lm::block_prefill(g.ctx, g.graph, x, lm.layers[0], lm.hp, kv, 0, t, mask, pos,
                                                p.flash, last_only, 0, 1);
    // With last_only the block returns a single column, the one for the final token.
    ASSERT_EQ(out->ne[1], last_only ? 1 : t);
    // Inputs get their memory during allocation, so values can be written only after it and before
    // compute.
    g.allocate(out);
    SchedGraph::set(x, xh);
    SchedGraph::set(mask, causal_mask_f16(t, t, 0));
    SchedGraph::set(pos, iota_i32(t));
    ASSERT_TRUE(g.compute());
    const auto y = SchedGraph::read(out);
    RefState state;
    double worst = 0;
    for (int f = 0; f < t; ++f) {
      const std::vector<double> xf(xh.begin() + f * dims.n_embd, xh.begin() + (f + 1) * dims.n_embd);
      // The reference runs for each token even when one column is compared, because the last token
      // attends to the keys and values of the earlier ones.
      const auto ref = ref_block(dims, lm.host[0], xf, f, state);
      if (last_only && f != t - 1) continue;
      // With last_only, the output's column 0 belongs to token t - 1; otherwise the column and
      // token indices are the same.
      const int col = last_only ? 0 : f;
      for (int i = 0; i < dims.n_embd; ++i)
        worst = std::max(worst, std::abs(y[col * dims.n_embd + i] - ref[i]));
    }
    // The flash path gets a bound twenty times looser, 2e-3 against 1e-4.
    EXPECT_LT(worst, p.flash ? 2e-3 : 1e-4) << (last_only ? "last only" : "all tokens");
    // Every position reached the cache, also with last_token_only.
    std::vector<float> k_cached(t * dims.n_head_kv * dims.head_dim);
    // The read starts at the front of the key tensor, where layer 0 keeps its cells one position
    // after another, n_head_kv * head_dim values per cell. The last token's key therefore starts
    // at (t - 1) times that size.
    ggml_backend_tensor_get(kv.k, k_cached.data(), 0, k_cached.size() * sizeof(float));
    for (int i = 0; i < dims.n_head_kv * dims.head_dim; ++i)
      EXPECT_NEAR(k_cached[(t - 1) * dims.n_head_kv * dims.head_dim + i], state.k[t - 1][i], 1e-4);
  }
  causal_lm::kv_free(kv);
}

// The cases cover the three ways of sharing heads: 4 over 2 (two queries per key/value head), 4
// over 4 (no sharing) and 4 over 1 (all queries on one head). Different theta values show that the
// rotation base is taken from the parameters.
INSTANTIATE_TEST_SUITE_P(Cases, BlockPrefillTest,
                         ::testing::Values(BlockCase{"gqa_plain", 4, 2, true, false, 10000.0f},
                                           BlockCase{"gqa_flash", 4, 2, true, true, 10000.0f},
                                           BlockCase{"mha_no_qk_norm", 4, 4, false, false, 1000000.0f},
                                           BlockCase{"mqa_flash_theta", 4, 1, false, true, 500.0f}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(CausalLmTest, FlashAndPlainAgreeForSixteenHeadsOverEight) {
  TinyLmDims dims;
  // The sizes fit together: 16 heads of 2 values make 32, and two query heads share each key/value
  // head. A head of 2 values has a single rotation pair, turned by exactly `pos` radians.
  dims.n_embd = 32;
  dims.n_head = 16;
  dims.n_head_kv = 8;
  dims.head_dim = 2;
  dims.n_layers = 1;
  TinyLm lm(dims);
  std::vector<std::vector<float>> outs;
  for (bool flash : {false, true}) {
    KvCache kv;
    // The two runs also differ in cache type, 32-bit for plain and 16-bit for flash, so the
    // tolerance of 1e-2 has to cover the rounding of the cache as well.
    ASSERT_TRUE(causal_lm::kv_init(kv, lm.backend, 8, dims.n_head_kv, dims.head_dim, 1, flash ? 1 : 0));
    SchedGraph g(lm.sched);
    const int t = 4;
    ggml_tensor* x = g.input(GGML_TYPE_F32, {dims.n_embd, t});
    ggml_tensor* mask = g.input(GGML_TYPE_F16, {t, t});
    ggml_tensor* pos = g.input(GGML_TYPE_I32, {t});
    ggml_tensor* out = causal_lm::block_prefill(g.ctx, g.graph, x, lm.layers[0], lm.hp, kv, 0, t, mask, pos,
                                                flash, false, 0, 1);
    g.allocate(out);
    std::vector<float> xh(dims.n_embd * t);
    for (size_t i = 0; i < xh.size(); ++i) xh[i] = std::sin(0.37 * i);
    SchedGraph::set(x, xh);
    SchedGraph::set(mask, causal_mask_f16(t, t, 0));
    SchedGraph::set(pos, iota_i32(t));
    ASSERT_TRUE(g.compute());
    outs.push_back(SchedGraph::read(out));
    causal_lm::kv_free(kv);
  }
  for (size_t i = 0; i < outs[0].size(); ++i) EXPECT_NEAR(outs[0][i], outs[1][i], 1e-2) << i;
}

// ---- whole tiny model: prefill, cached steps, chunks, batched greedy ----

// Embedding -> layers -> final norm; output hidden [n_embd, cols].
struct Decoder {
  // Held by reference, so the model must outlive the decoder.
  TinyLm& lm;

  ggml_tensor* embed(SchedGraph& g, ggml_tensor* tokens) {
    return ggml_get_rows(g.ctx, lm.embedding, tokens);
  }
  ggml_tensor* finish(SchedGraph& g, ggml_tensor* x) {
    // The weight has one value per embedding dimension, and ggml_mul repeats it over the columns;
    // the same code serves one token, a chunk or a batch.
    return ggml_mul(g.ctx, ggml_rms_norm(g.ctx, x, 1e-6f), lm.out_norm);
  }
  ggml_tensor* argmax(SchedGraph& g, ggml_tensor* hidden) {
    return ggml_argmax(g.ctx, ggml_mul_mat(g.ctx, lm.head, hidden));
  }

  // Full prefill of `tokens` into sequence `seq` of kv; returns the last hidden state and
  // its greedy token.
  std::pair<std::vector<float>, int32_t> prefill(const KvCache& kv, const std::vector<int32_t>& tokens,
                                                 bool flash, int seq = 0, int n_seq = 1) {
    const int t = static_cast<int>(tokens.size());
    SchedGraph g(lm.sched);
    ggml_tensor* tok = g.input(GGML_TYPE_I32, {t});
    ggml_tensor* mask = g.input(GGML_TYPE_F16, {t, t});
    ggml_tensor* pos = g.input(GGML_TYPE_I32, {t});
    ggml_tensor* x = embed(g, tok);
    for (int l = 0; l < lm.d.n_layers; ++l) {
      // Only the last layer may reduce its output to the final token. Earlier layers must pass on
      // all columns, since the next layer has to cache keys and values for each of them.
      x = causal_lm::block_prefill(g.ctx, g.graph, x, lm.layers[l], lm.hp, kv, l, t, mask, pos, flash,
                                   l == lm.d.n_layers - 1, seq, n_seq);
    }
    ggml_tensor* hidden = finish(g, x);
    ggml_tensor* next = argmax(g, hidden);
    // `hidden` is an intermediate node on the way to `next`. Unless it is marked as an output, the
    // allocator may reuse its memory for later nodes, and the read after compute would return
    // other data.
    ggml_set_output(hidden);
    g.allocate(next);
    SchedGraph::set(tok, tokens);
    SchedGraph::set(mask, causal_mask_f16(t, t, 0));
    SchedGraph::set(pos, iota_i32(t));
    // EXPECT is used in place of ASSERT because the fatal macros return from the function without
    // a value and don't compile in one that returns a pair.
    EXPECT_TRUE(g.compute());
    int32_t id = 0;
    ggml_backend_tensor_get(next, &id, 0, sizeof id);
    return {SchedGraph::read(hidden), id};
  }

  // One cached step at position p (plain cache of capacity n_kv).
  std::pair<std::vector<float>, int32_t> step(const KvCache& kv, int32_t token, int p, bool flash) {
    SchedGraph g(lm.sched);
    // The step attends over the full capacity, not just the filled part, so the graph shape
    // doesn't depend on p. The mask closes the cells after p, which keeps unwritten cells out of
    // the softmax.
    const int n_kv = kv.n_ctx;
    ggml_tensor* tok = g.input(GGML_TYPE_I32, {1});
    ggml_tensor* mask = g.input(GGML_TYPE_F16, {n_kv, 1});
    ggml_tensor* pos = g.input(GGML_TYPE_I32, {1});
    ggml_tensor* rows = g.input(GGML_TYPE_I64, {1});
    ggml_tensor* x = embed(g, tok);
    for (int l = 0; l < lm.d.n_layers; ++l)
      x = causal_lm::block_step(g.ctx, g.graph, x, lm.layers[l], lm.hp, kv, l, n_kv, mask, pos, rows, flash);
    ggml_tensor* hidden = finish(g, x);
    ggml_tensor* next = argmax(g, hidden);
    ggml_set_output(hidden);
    g.allocate(next);
    SchedGraph::set(tok, std::vector<int32_t>{token});
    // One row with p past cells: cells 0 to p are open, including the one this step writes.
    SchedGraph::set(mask, causal_mask_f16(n_kv, 1, p));
    SchedGraph::set(pos, std::vector<int32_t>{p});
    // `rows` names the cache cell to write, while `pos` sets the rotation angle. Both equal p
    // here, and p must be below n_kv.
    SchedGraph::set(rows, std::vector<int64_t>{p});
    EXPECT_TRUE(g.compute());
    int32_t id = 0;
    ggml_backend_tensor_get(next, &id, 0, sizeof id);
    return {SchedGraph::read(hidden), id};
  }
};

TEST(CausalLmDecodeTest, CachedStepsEqualFullPrefixRecompute) {
  for (bool flash : {false, true}) {
    TinyLm lm(TinyLmDims{});
    Decoder dec{lm};
    KvCache kv;
    ASSERT_TRUE(causal_lm::kv_init(kv, lm.backend, 12, lm.d.n_head_kv, lm.d.head_dim, lm.d.n_layers, 0));
    std::vector<int32_t> tokens = {3, 7, 1, 12};
    auto [hidden, next] = dec.prefill(kv, tokens, flash);
    for (int s = 0; s < 4; ++s) {
      // Read before the push: four prompt tokens fill cells 0 to 3, so the first generated token
      // goes to cell 4. Four steps end at eight tokens, within the capacity of 12.
      const int p = static_cast<int>(tokens.size());
      tokens.push_back(next);
      auto [step_hidden, step_next] = dec.step(kv, next, p, flash);
      // A new cache for the whole prefix makes the reference independent of anything the cached
      // steps have written.
      KvCache fresh;
      ASSERT_TRUE(causal_lm::kv_init(fresh, lm.backend, 12, lm.d.n_head_kv, lm.d.head_dim, lm.d.n_layers, 0));
      auto [full_hidden, full_next] = dec.prefill(fresh, tokens, flash);
      causal_lm::kv_free(fresh);
      for (size_t i = 0; i < full_hidden.size(); ++i) EXPECT_NEAR(step_hidden[i], full_hidden[i], 1e-4) << s;
      EXPECT_EQ(step_next, full_next);
      next = step_next;
    }
    causal_lm::kv_free(kv);
  }
}

TEST(CausalLmDecodeTest, ChunkedPrefillEqualsWholePrefill) {
  TinyLm lm(TinyLmDims{});
  Decoder dec{lm};
  const std::vector<int32_t> tokens = {1, 2, 3, 4, 5, 6, 7};
  KvCache whole;
  ASSERT_TRUE(causal_lm::kv_init(whole, lm.backend, 8, lm.d.n_head_kv, lm.d.head_dim, lm.d.n_layers, 0));
  const auto expected = dec.prefill(whole, tokens, false).first;
  causal_lm::kv_free(whole);

  KvCache kv;
  ASSERT_TRUE(causal_lm::kv_init(kv, lm.backend, 8, lm.d.n_head_kv, lm.d.head_dim, lm.d.n_layers, 0));
  const int chunk = 3, total = static_cast<int>(tokens.size());
  std::vector<float> last;
  // Seven tokens in chunks of three run as 3, 3 and 1, with masks 3, 6 and 7 cells wide. Each
  // chunk needs the keys and values left by the chunks before it, so the order can't change.
  for (int n_past = 0; n_past < total; n_past += chunk) {
    const int t = std::min(chunk, total - n_past);
    const int n_kv = n_past + t;
    SchedGraph g(lm.sched);
    ggml_tensor* tok = g.input(GGML_TYPE_I32, {t});
    ggml_tensor* mask = g.input(GGML_TYPE_F16, {n_kv, t});
    ggml_tensor* pos = g.input(GGML_TYPE_I32, {t});
    ggml_tensor* rows = g.input(GGML_TYPE_I64, {t});
    ggml_tensor* x = dec.embed(g, tok);
    for (int l = 0; l < lm.d.n_layers; ++l)
      x = causal_lm::block_prefill_chunk(g.ctx, g.graph, x, lm.layers[l], lm.hp, kv, l, t, n_kv, mask, pos,
                                         rows, false);
    ggml_tensor* hidden = dec.finish(g, x);
    g.allocate(hidden);
    SchedGraph::set(tok, std::vector<int32_t>(tokens.begin() + n_past, tokens.begin() + n_past + t));
    SchedGraph::set(mask, causal_mask_f16(n_kv, t, n_past));
    // Positions and rows both start at n_past. Restarting them at 0 would overwrite the first
    // chunk's cells and rotate the tokens by the wrong angles.
    SchedGraph::set(pos, iota_i32(t, n_past));
    SchedGraph::set(rows, iota_i64(t, n_past));
    ASSERT_TRUE(g.compute());
    last = SchedGraph::read(hidden);
  }
  // The block returns a column for each token of the chunk, so the final token's state is the last
  // n_embd values.
  const std::vector<float> last_col(last.end() - lm.d.n_embd, last.end());
  for (int i = 0; i < lm.d.n_embd; ++i) EXPECT_NEAR(last_col[i], expected[i], 1e-4);
  causal_lm::kv_free(kv);
}

TEST(CausalLmDecodeTest, BatchedGreedyEqualsSerialGreedy) {
  TinyLm lm(TinyLmDims{});
  Decoder dec{lm};
  const int n_seq = 4, n_kv = 16, max_tokens = 6;
  const std::vector<std::vector<int32_t>> prompts = {{3, 7, 1}, {5, 2, 9, 11, 4}, {8}, {6, 6}};
  const std::vector<uint8_t> active = {1, 1, 0, 1};
  const int32_t end_token = 19;

  // Serial reference: plain cache per sequence.
  std::vector<std::vector<int32_t>> serial(n_seq);
  for (int s = 0; s < n_seq; ++s) {
    if (!active[s]) continue;
    KvCache kv;
    ASSERT_TRUE(causal_lm::kv_init(kv, lm.backend, n_kv, lm.d.n_head_kv, lm.d.head_dim, lm.d.n_layers, 1));
    int32_t tok = dec.prefill(kv, prompts[s], true).second;
    // The token chosen by prefill counts towards max_tokens, so at most five cached steps follow.
    serial[s].push_back(tok);
    int p = static_cast<int>(prompts[s].size());
    // An end token is stored before the loop stops, so a finished sequence has it as its last
    // element. The capacity test isn't reached with these prompts: the longest has 5 tokens and
    // ends at position 10 of 16 at the latest.
    while (tok != end_token && p + 1 < n_kv && static_cast<int>(serial[s].size()) < max_tokens) {
      tok = dec.step(kv, tok, p, true).second;
      serial[s].push_back(tok);
      ++p;
    }
    causal_lm::kv_free(kv);
  }

  // Batched: prefill each sequence into its slot of one batched cache, then one step graph.
  KvCache kv;
  ASSERT_TRUE(causal_lm::kv_init_batched(kv, lm.backend, n_kv, lm.d.n_head_kv, lm.d.head_dim, lm.d.n_layers,
                                         n_seq, 1));
  causal_lm::BatchedDecodeState state;
  std::vector<std::vector<int32_t>> out(n_seq);
  for (int s = 0; s < n_seq; ++s) {
    state.active.push_back(active[s]);
    // n_past is the number of filled cells, and so also the cell and position where last_token
    // will be written by the next step.
    state.n_past.push_back(static_cast<int32_t>(prompts[s].size()));
    const int32_t first = dec.prefill(kv, prompts[s], true, s, n_seq).second;
    state.last_token.push_back(first);
    // The loop appends to `out`, so the token from prefill is placed there beforehand. The
    // inactive sequence is prefilled too, but its output stays empty, as in the serial run.
    if (active[s]) out[s].push_back(first);
  }
  // One graph serves all steps and the three loop calls below; only its input values change. It is
  // allocated after the prefills because they use the same scheduler, which holds the allocation
  // of one graph at a time.
  SchedGraph g(lm.sched);
  causal_lm::BatchedStepIO io;
  io.tokens = g.input(GGML_TYPE_I32, {n_seq});
  io.positions = g.input(GGML_TYPE_I32, {n_seq});
  // Each sequence has its own row index and its own mask, as the prompts have different lengths
  // and the sequences are at different positions in the same step.
  io.rows = g.input(GGML_TYPE_I64, {1, n_seq});
  io.mask = g.input(GGML_TYPE_F16, {n_kv, 1, 1, n_seq});
  ggml_tensor* x = dec.embed(g, io.tokens);
  for (int l = 0; l < lm.d.n_layers; ++l) {
    x = causal_lm::block_step_batched(g.ctx, g.graph, x, lm.layers[l], lm.hp, kv, l, n_kv, n_seq, io.mask,
                                      io.positions, io.rows, true);
    ASSERT_NE(x, nullptr);
  }
  io.next_tokens = dec.argmax(g, dec.finish(g, x));
  g.allocate(io.next_tokens);
  io.graph = g.graph;
  causal_lm::DecodeStats stats;
  std::vector<uint8_t> truncated;
  ASSERT_EQ(causal_lm::greedy_decode_batched_loop(nullptr, lm.sched, io, n_seq, n_kv, end_token, max_tokens,
                                                  state, out, &stats, &truncated),
            TRANSCRIBE_OK);
  EXPECT_EQ(out, serial);
  EXPECT_GT(stats.steps, 0);
  for (int s = 0; s < n_seq; ++s) {
    EXPECT_TRUE(out[s].size() <= static_cast<size_t>(max_tokens));
    const bool ends = !out[s].empty() && out[s].back() == end_token;
    // Truncated means active but stopped without an end token. An inactive sequence isn't
    // truncated, even though its output is empty.
    EXPECT_EQ(truncated[s], active[s] && !ends ? 1 : 0) << s;
  }

  // A sequence starting at n_kv - 1 gets one token; an ended one gets nothing.
  causal_lm::BatchedDecodeState edge;
  edge.active = {1, 1, 0, 0};
  // Sequence 0 writes cell 15, the last of 16, and gets one token before it is full. Sequence 1
  // already has the end token as its last token, so it must not run at all.
  edge.n_past = {n_kv - 1, 3, 0, 0};
  edge.last_token = {4, end_token, 0, 0};
  std::vector<std::vector<int32_t>> edge_out(n_seq);
  ASSERT_EQ(causal_lm::greedy_decode_batched_loop(nullptr, lm.sched, io, n_seq, n_kv, end_token, max_tokens,
                                                  edge, edge_out, &stats, &truncated),
            TRANSCRIBE_OK);
  EXPECT_EQ(edge_out[0].size(), 1u);
  EXPECT_TRUE(edge_out[1].empty());
  EXPECT_EQ(truncated[0], edge_out[0][0] == end_token ? 0 : 1);
  EXPECT_EQ(truncated[1], 0);
  // The same stats object was used by the run above, so exactly 1 also shows that the count is set
  // anew by each call and not added up.
  EXPECT_EQ(stats.steps, 1);

  // An abort before the first step stops the loop.
  std::vector<std::vector<int32_t>> aborted(n_seq);
  // The callback returns true at its first call. The last two arguments are null here, as
  // statistics and truncation flags are optional.
  EXPECT_EQ(causal_lm::greedy_decode_batched_loop([] { return true; }, lm.sched, io, n_seq, n_kv, end_token,
                                                  max_tokens, state, aborted, nullptr, nullptr),
            TRANSCRIBE_ERR_ABORTED);
  causal_lm::kv_free(kv);
}

TEST(CausalLmDecodeTest, BatchedBlocksNeedFlash) {
  TinyLm lm(TinyLmDims{});
  KvCache kv;
  ASSERT_TRUE(causal_lm::kv_init_batched(kv, lm.backend, 8, lm.d.n_head_kv, lm.d.head_dim, 1, 2, 1));
  SchedGraph g(lm.sched);
  LogCapture log;
  ggml_tensor* x = g.input(GGML_TYPE_F32, {lm.d.n_embd, 2});
  // The refusal comes while the graph is being built: the result is null with one log line, and
  // nothing is allocated or computed. Callers have to check for null before using the result.
  EXPECT_EQ(causal_lm::block_step_batched(g.ctx, g.graph, x, lm.layers[0], lm.hp, kv, 0, 8, 2,
                                          g.input(GGML_TYPE_F16, {8, 1, 1, 2}), g.input(GGML_TYPE_I32, {2}),
                                          g.input(GGML_TYPE_I64, {1, 2}), false),
            nullptr);
  ggml_tensor* xp = g.input(GGML_TYPE_F32, {lm.d.n_embd, 3, 2});
  EXPECT_EQ(causal_lm::block_prefill_batched(g.ctx, g.graph, xp, lm.layers[0], lm.hp, kv, 0, 3, 2,
                                             g.input(GGML_TYPE_F16, {3, 3}), g.input(GGML_TYPE_I32, {3}),
                                             g.input(GGML_TYPE_I64, {3, 2}), false),
            nullptr);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].second, "causal_lm block_step_batched: non-flash path unsupported");
  EXPECT_EQ(log.lines[1].second, "causal_lm block_prefill_batched: non-flash unsupported");
  causal_lm::kv_free(kv);
}

TEST(CausalLmDecodeTest, BatchedPrefillMatchesPerSequencePrefill) {
  TinyLm lm(TinyLmDims{});
  Decoder dec{lm};
  const int n_seq = 2, t = 4;
  const std::vector<std::vector<int32_t>> prompts = {{1, 2, 3, 4}, {9, 8, 7, 6}};
  KvCache kv;
  ASSERT_TRUE(causal_lm::kv_init_batched(kv, lm.backend, 8, lm.d.n_head_kv, lm.d.head_dim, 1, n_seq, 1));
  SchedGraph g(lm.sched);
  // The tokens of both sequences lie end to end, sequence 1 starting at index 4. After the
  // embedding, the reshape splits them into [n_embd, t, n_seq].
  ggml_tensor* tok = g.input(GGML_TYPE_I32, {t * n_seq});
  // Mask and positions are shared by the sequences, which works because both prompts have the same
  // length and start at position 0. The rows are given per sequence and count from 0 within each
  // slot.
  ggml_tensor* mask = g.input(GGML_TYPE_F16, {t, t});
  ggml_tensor* pos = g.input(GGML_TYPE_I32, {t});
  ggml_tensor* rows = g.input(GGML_TYPE_I64, {t, n_seq});
  ggml_tensor* x = ggml_reshape_3d(g.ctx, dec.embed(g, tok), lm.d.n_embd, t, n_seq);
  ggml_tensor* out = causal_lm::block_prefill_batched(g.ctx, g.graph, x, lm.layers[0], lm.hp, kv, 0, t, n_seq,
                                                      mask, pos, rows, true);
  ASSERT_NE(out, nullptr);
  g.allocate(out);
  std::vector<int32_t> all = prompts[0];
  all.insert(all.end(), prompts[1].begin(), prompts[1].end());
  SchedGraph::set(tok, all);
  SchedGraph::set(mask, causal_mask_f16(t, t, 0));
  SchedGraph::set(pos, iota_i32(t));
  std::vector<int64_t> r = iota_i64(t);
  r.insert(r.end(), r.begin(), r.end());
  SchedGraph::set(rows, r);
  ASSERT_TRUE(g.compute());
  const auto batched = SchedGraph::read(out);
  for (int s = 0; s < n_seq; ++s) {
    KvCache single;
    ASSERT_TRUE(causal_lm::kv_init(single, lm.backend, 8, lm.d.n_head_kv, lm.d.head_dim, 1, 1));
    SchedGraph h(lm.sched);
    ggml_tensor* tk = h.input(GGML_TYPE_I32, {t});
    ggml_tensor* m = h.input(GGML_TYPE_F16, {t, t});
    ggml_tensor* ps = h.input(GGML_TYPE_I32, {t});
    ggml_tensor* o = causal_lm::block_prefill(h.ctx, h.graph, dec.embed(h, tk), lm.layers[0], lm.hp, single,
                                              0, t, m, ps, true, false, 0, 1);
    h.allocate(o);
    SchedGraph::set(tk, prompts[s]);
    SchedGraph::set(m, causal_mask_f16(t, t, 0));
    SchedGraph::set(ps, iota_i32(t));
    ASSERT_TRUE(h.compute());
    const auto expected = SchedGraph::read(o);
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(batched[s * expected.size() + i], expected[i], 1e-3);
    causal_lm::kv_free(single);
  }
  causal_lm::kv_free(kv);
}

// ---- gate/up packing ----

TEST(PackGateUpTest, FusedHoldsGateThenUp) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  // The third field is no_alloc: the context holds only tensor headers, and the data lives in the
  // backend buffer created below. That is why the size counts only tensor overhead.
  ggml_init_params params{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* wctx = ggml_init(params);
  ggml_tensor* gate = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 4, 3);
  ggml_tensor* up = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 4, 3);
  ggml_tensor* up16 = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, 4, 3);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, backend);
  std::vector<float> gv(12), uv(12);
  for (int i = 0; i < 12; ++i) {
    gv[i] = float(i);
    uv[i] = float(100 + i);
  }
  // 48 bytes are 12 floats, and the fused read below takes 96 for 24.
  ggml_backend_tensor_set(gate, gv.data(), 0, 48);
  ggml_backend_tensor_set(up, uv.data(), 0, 48);

  ggml_tensor* fused = nullptr;
  PackedGateUp packed;
  ASSERT_TRUE(pack_gate_up(backend, 4, 3, {{gate, up, &fused}}, packed, "test"));
  ASSERT_NE(fused, nullptr);
  // The row count doubles from 3 to 6 while the width stays 4. The gate rows come first and the up
  // rows second, the order in which the feed-forward step splits its output.
  EXPECT_EQ(fused->ne[1], 6);
  std::vector<float> fv(24);
  ggml_backend_tensor_get(fused, fv.data(), 0, 96);
  EXPECT_EQ(std::vector<float>(fv.begin(), fv.begin() + 12), gv);
  EXPECT_EQ(std::vector<float>(fv.begin() + 12, fv.end()), uv);
  causal_lm::packed_free(packed);
  // A second release must do nothing, as with kv_free.
  causal_lm::packed_free(packed);

  {
    LogCapture log;
    ggml_tensor* slot = nullptr;
    PackedGateUp bad;
    // Gate and up must have the same type to share one tensor. The numbers in the message are ggml
    // type ids: 1 is F16 and 0 is F32.
    EXPECT_FALSE(pack_gate_up(backend, 4, 3, {{up16, up, &slot}}, bad, "qwen3_asr"));
    causal_lm::packed_free(bad);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "qwen3_asr: pack_gate_up entry 0 gate/up type mismatch (1 vs 0)");
  }
  {
    LogCapture log;
    PackedGateUp empty;
    // An empty entry list counts as a failure with a message, not as a success with nothing to do.
    EXPECT_FALSE(pack_gate_up(backend, 4, 3, {}, empty, "moss"));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "moss: pack_gate_up invalid args (hidden=4 intermediate=3 n=0)");
  }
  ggml_backend_buffer_free(buf);
  ggml_free(wctx);
  ggml_backend_free(backend);
}

// ---- encoder-decoder batched greedy decoder ----

// A step graph whose argmax for row r at position p is table[p][r]: logits come from the
// row of a [V * batch, positions] table picked by the position input.
class FakeEncDec {
 public:
  FakeEncDec(int vocab, int batch, int max_pos, const std::function<int(int, int)>& token_at)
      : vocab_(vocab), batch_(batch) {
    backend_ = ggml_backend_cpu_init();
    sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 256, false, true);
    ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
    wctx_ = ggml_init(params);
    // One column per position, holding the logits of all batch rows one after another, so a single
    // row lookup fetches a whole step.
    table_ = ggml_new_tensor_2d(wctx_, GGML_TYPE_F32, vocab * batch, max_pos);
    buf_ = ggml_backend_alloc_ctx_tensors(wctx_, backend_);
    std::vector<float> host(static_cast<size_t>(vocab) * batch * max_pos, 0.0f);
    // One entry per row and position is set to 1 and the others stay 0, so argmax has a unique
    // answer. With vocab 8 and batch 3, token 7 for row 1 at position 4 lands at (4 * 3 + 1) * 8 +
    // 7 = 111. token_at must return a value below vocab.
    for (int p = 0; p < max_pos; ++p)
      for (int r = 0; r < batch; ++r)
        host[(static_cast<size_t>(p) * batch + r) * vocab + token_at(p, r)] = 1.0f;
    ggml_backend_tensor_set(table_, host.data(), 0, host.size() * sizeof(float));
  }
  ~FakeEncDec() {
    // The context is still null if the builder was never called, as in the test that supplies its
    // own failing builder. The backend goes last because the scheduler and the buffer were created
    // from it.
    if (graph_ctx_) ggml_free(graph_ctx_);
    ggml_backend_sched_free(sched_);
    ggml_backend_buffer_free(buf_);
    ggml_free(wctx_);
    ggml_backend_free(backend_);
  }

  StepBuilder builder() {
    // The function captures `this`, so the object must outlive any builder taken from it. The
    // capacity is only recorded; the graph has the same shape for each value.
    return [this](int capacity, EncDecStepIO& io) {
      capacities.push_back(capacity);
      // Freeing the previous context invalidates the tensors handed out by the last call, so `io`
      // is cleared and filled again before the loop can use it.
      if (graph_ctx_) ggml_free(graph_ctx_);
      ggml_init_params params{ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true};
      graph_ctx_ = ggml_init(params);
      io = EncDecStepIO{};
      io.positions = ggml_new_tensor_1d(graph_ctx_, GGML_TYPE_I32, batch_);
      ggml_set_input(io.positions);
      // Only the first row's position selects the column, so the fake is valid only while the rows
      // of a batch move forward together.
      ggml_tensor* first = ggml_view_1d(graph_ctx_, io.positions, 1, 0);
      ggml_tensor* logits =
          ggml_reshape_2d(graph_ctx_, ggml_get_rows(graph_ctx_, table_, first), vocab_, batch_);
      io.next_tokens = ggml_argmax(graph_ctx_, logits);
      ggml_set_output(io.next_tokens);
      io.graph = ggml_new_graph(graph_ctx_);
      ggml_build_forward_expand(io.graph, io.next_tokens);
      // The reset drops the allocation of the previous graph, which must happen before the
      // scheduler can take a new one.
      ggml_backend_sched_reset(sched_);
      return ggml_backend_sched_alloc_graph(sched_, io.graph);
    };
  }
  ggml_backend_sched_t sched() { return sched_; }
  // Records one entry per builder call, in order, so a test can see when the loop rebuilt its
  // graph.
  std::vector<int> capacities;

 private:
  int vocab_, batch_;
  ggml_backend_t backend_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  ggml_context* wctx_ = nullptr;
  ggml_context* graph_ctx_ = nullptr;
  ggml_tensor* table_ = nullptr;
  ggml_backend_buffer_t buf_ = nullptr;
};

TEST(EncDecDecodeTest, GrowsCapacityAndStopsRowsAtEos) {
  const int eos = 7;
  // Row 0 never ends; row 1 ends at its third token (position 4); row 2 is inactive.
  FakeEncDec fake(8, 3, 64, [&](int p, int r) { return r == 1 && p == 4 ? eos : 1 + (p + r) % 5; });
  const std::vector<int32_t> prompt = {0, 0, 0};
  const std::vector<uint8_t> active = {1, 1, 0};
  std::vector<std::vector<int32_t>> out(3);
  std::vector<uint8_t> unfinished;
  int steps = 0;
  ASSERT_EQ(encdec_greedy_decode_loop(nullptr, fake.sched(), fake.builder(), prompt.data(), 3, 4, 10, 64, eos,
                                      3, active.data(), out, &steps, &unfinished),
            TRANSCRIBE_OK);
  // Three prompt steps and nine more use positions 0 to 11. Capacity 4 is outgrown at position 4
  // and 8 at position 8, and 16 holds the rest.
  EXPECT_EQ(fake.capacities, (std::vector<int>{4, 8, 16}));
  EXPECT_EQ(out[0].size(), 10u);
  // The first token comes from the last prompt position, 2, giving 4, and position 3 gives 5. The
  // end token at position 4 stops the row but isn't stored, unlike in the batched loop above.
  EXPECT_EQ(out[1], (std::vector<int32_t>{1 + (2 + 1) % 5, 1 + (3 + 1) % 5}));
  EXPECT_TRUE(out[2].empty());
  // Row 0 stopped at the limit of 10 tokens and counts as unfinished; the ended row and the
  // inactive row don't.
  EXPECT_EQ(unfinished, (std::vector<uint8_t>{1, 0, 0}));
  // The prompt is fed one position per step, and its third step already yields the first token,
  // which leaves nine steps for the other nine.
  EXPECT_EQ(steps, 3 + 9);
}

TEST(EncDecDecodeTest, StopsAtTheKvLimitAndOnAbort) {
  const int eos = 7;
  FakeEncDec fake(8, 1, 64, [](int p, int) { return 1 + p % 5; });
  const std::vector<int32_t> prompt = {0, 0};
  const std::vector<uint8_t> active = {1};
  std::vector<std::vector<int32_t>> out(1);
  std::vector<uint8_t> unfinished;
  // The limit of 50 new tokens can't be reached, so the cache limit of 6 ends the run, and the row
  // is reported as unfinished.
  ASSERT_EQ(encdec_greedy_decode_loop(nullptr, fake.sched(), fake.builder(), prompt.data(), 2, 2, 50, 6, eos,
                                      1, active.data(), out, nullptr, &unfinished),
            TRANSCRIBE_OK);
  EXPECT_EQ(out[0].size(), 5u);  // positions 1..5 below the limit of 6
  EXPECT_EQ(unfinished, std::vector<uint8_t>{1});
  std::vector<std::vector<int32_t>> aborted(1);
  EXPECT_EQ(encdec_greedy_decode_loop([] { return true; }, fake.sched(), fake.builder(), prompt.data(), 2, 2,
                                      50, 6, eos, 1, active.data(), aborted, nullptr, nullptr),
            TRANSCRIBE_ERR_ABORTED);
  FakeEncDec failing(8, 1, 8, [](int, int) { return 1; });
  std::vector<std::vector<int32_t>> none(1);
  // A builder that returns false ends the loop with an error code before any token is produced.
  EXPECT_EQ(encdec_greedy_decode_loop(
                nullptr, failing.sched(), [](int, EncDecStepIO&) { return false; }, prompt.data(), 2, 2, 50,
                6, eos, 1, active.data(), none, nullptr, nullptr),
            TRANSCRIBE_ERR_GGUF_LOAD);
}

}  // namespace
}  // namespace transcribe
