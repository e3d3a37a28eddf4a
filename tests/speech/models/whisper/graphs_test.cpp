/*
 * Checks the graph builders on a tiny network with random weights, mostly by computing the same
 * result in two ways and comparing. Encoder graphs run with explicit and fused attention or with
 * joined and separate nodes; decoder graphs run without a cache, with one, in batches and as
 * candidates side by side. A test builds a graph in a context over the network's shared memory,
 * lets the scheduler allocate it, uploads the inputs, computes, and reads the output before the
 * context is freed. Cached decoding has a fixed order: cross rows first, then the prefix's self
 * rows, then single steps that each open one more mask position.
 */
#include "speech/models/whisper/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "speech/models/whisper/encoder_nodes.h"
#include "speech/models/whisper/fused_step.h"
#include "speech/models/whisper/run_support.h"

namespace transcribe::whisper {
namespace {

// A whisper-shaped network small enough to check against itself in milliseconds.
struct TinyNet {
  WhisperHParams hp;
  WhisperWeights w;
  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_backend_sched_t sched = nullptr;
  // Backs every graph context of this network, so that building a graph does not allocate anew
  // each time.
  std::vector<uint8_t> graph_mem;

  // Builds, fills and schedules the network. matrix_type has to be F32 or F16, since the fill
  // below writes no other format. source_positions limits the encoder: 16 positions allow 32 mel
  // frames, because the encoder halves the frame count.
  explicit TinyNet(ggml_type matrix_type = GGML_TYPE_F32, int32_t source_positions = 16) {
    hp.enc_n_layers = 2;
    hp.dec_n_layers = 2;
    hp.enc_d_model = hp.dec_d_model = 16;
    // Two heads of width 16 / 2 = 8.
    hp.enc_n_heads = hp.dec_n_heads = 2;
    hp.enc_ffn_dim = hp.dec_ffn_dim = 32;
    hp.num_mel_bins = 8;
    hp.max_source_positions = source_positions;
    hp.max_target_positions = 32;
    hp.vocab_size = 40;
    const int d = 16, ff = 32;
    // The context holds tensor descriptors only (no_alloc is true); the data lives in the backend
    // buffer allocated below.
    ggml_init_params params{512 * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(params);
    auto t1 = [&](int n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); };
    auto mat = [&](int a, int b) { return ggml_new_tensor_2d(ctx, matrix_type, a, b); };
    // Braced lists create the tensors in field order, which the random fill below relies on.
    auto attention = [&] {
      return WhisperAttention{t1(d), t1(d), mat(d, d), t1(d), mat(d, d), mat(d, d), t1(d), mat(d, d), t1(d)};
    };
    auto feed_forward = [&] {
      return WhisperFeedForward{t1(d), t1(d), mat(d, ff), t1(ff), mat(ff, d), t1(d)};
    };
    // The convolution kernels are F16 whatever matrix_type is, so the F16 branch of the fill is
    // used with F32 matrices too.
    w.conv0_w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, hp.num_mel_bins, d);
    w.conv0_b = t1(d);
    w.conv1_w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, d, d);
    w.conv1_b = t1(d);
    w.enc_pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, hp.max_source_positions);
    w.enc_final_norm_w = t1(d);
    w.enc_final_norm_b = t1(d);
    for (int l = 0; l < hp.enc_n_layers; ++l) w.enc_layers.push_back({attention(), feed_forward()});
    w.token_embd = mat(d, hp.vocab_size);
    w.dec_pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, hp.max_target_positions);
    w.dec_final_norm_w = t1(d);
    w.dec_final_norm_b = t1(d);
    for (int l = 0; l < hp.dec_n_layers; ++l)
      w.dec_layers.push_back({attention(), attention(), feed_forward()});
    backend = ggml_backend_cpu_init();
    // One thread unless a test asks for more.
    ggml_backend_cpu_set_n_threads(backend, 1);
    // Allocates all tensors created so far in this context, so it has to come after the last of
    // them and before any value is set.
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    // A fixed seed gives each network of the same shape the same weights, so a failure can be
    // repeated.
    std::mt19937 rng(1234);
    std::normal_distribution<float> normal(0.0f, 0.4f);
    // Walks the tensors in creation order, drawing from one generator; creating a tensor earlier
    // or later changes the values of all that follow.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
      const int64_t n = ggml_nelements(t);
      std::vector<float> values(static_cast<size_t>(n));
      // Only the two final norms get weights centred on 1, so their output keeps its scale; the
      // other tensors are centred on 0.
      const bool is_norm_weight =
          t->ne[1] == 1 && t->ne[0] == d && (t == w.enc_final_norm_w || t == w.dec_final_norm_w);
      for (auto& v : values) v = normal(rng) + (is_norm_weight ? 1.0f : 0.0f);
      if (t->type == GGML_TYPE_F16) {
        // The values are drawn as floats and then converted, so F16 and F32 networks start from
        // the same random sequence.
        std::vector<ggml_fp16_t> half(values.size());
        ggml_fp32_to_fp16_row(values.data(), half.data(), n);
        ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
      } else {
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
      }
    }
    // One backend, room for 16384 graph nodes, no parallel copies.
    sched = ggml_backend_sched_new(&backend, nullptr, 1, 16384, false, true);
    graph_mem.resize(16 * 1024 * 1024);
  }

  ~TinyNet() {
    // The scheduler and the buffer both belong to the backend, so they go first.
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
    ggml_free(ctx);
  }

  // Starts a context at the beginning of the shared memory. Only one may be in use at a time: a
  // second would overwrite the first one's graph. The caller frees it, which leaves the memory
  // itself in place for the next one.
  ggml_context* graph_ctx() {
    ggml_init_params params{graph_mem.size(), graph_mem.data(), true};
    return ggml_init(params);
  }

  // Runs a graph once. Inputs are set through a callback because they have no memory until the
  // scheduler has allocated the graph, and the reset drops the previous graph's allocation. It
  // returns void since gtest's ASSERT macros need that.
  void compute(ggml_cgraph* gf, const std::function<void()>& set_inputs) {
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    set_inputs();
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
  }
};

// Copies a tensor to the host. The tensor has to be F32, as the buffer is sized for one float per
// element, and has to be read before the scheduler is reset for another graph.
std::vector<float> read(ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
  return out;
}

// The strict comparison keeps the lowest index on a tie: {1, 3, 3} gives 1. The row needs at least
// one value.
int32_t argmax(const float* row, int n) {
  int32_t best = 0;
  for (int i = 1; i < n; ++i) {
    if (row[i] > row[best]) best = i;
  }
  return best;
}

// The same seed gives the same values, so a test can feed identical input to both sides of a
// comparison.
std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = normal(rng);
  return v;
}

// An encoder output [d, T] in a persistent tensor of its own, as the session keeps it.
struct HeldEncoderOut {
  // Allocates a buffer of its own instead of using the scheduler's, so the values stay while
  // graphs are allocated and reset around it.
  HeldEncoderOut(ggml_backend_t backend, int d, int T, const std::vector<float>& values) {
    ggml_init_params p{ggml_tensor_overhead() + 256, nullptr, true};
    ctx = ggml_init(p);
    tensor = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T);
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
  }
  ~HeldEncoderOut() {
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
  }
  // The destructor frees the buffer and the context, so a copy would free them twice.
  HeldEncoderOut(const HeldEncoderOut&) = delete;
  HeldEncoderOut& operator=(const HeldEncoderOut&) = delete;

  ggml_context* ctx = nullptr;
  ggml_tensor* tensor = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

TEST(WhisperGraphs, EncoderFrameChecksAndShape) {
  TinyNet net;
  ggml_context* ctx = net.graph_ctx();
  // 31 frames cannot be halved, 34 give 17 positions where the network has 16, and 0 give none.
  // Each must come back as a null graph and not as an abort.
  EXPECT_EQ(build_encoder_graph(ctx, net.w, net.hp, 31, false).graph, nullptr);  // odd
  EXPECT_EQ(build_encoder_graph(ctx, net.w, net.hp, 34, false).graph, nullptr);  // T 17 > 16
  EXPECT_EQ(build_encoder_graph(ctx, net.w, net.hp, 0, false).graph, nullptr);
  ggml_free(ctx);

  std::vector<std::vector<float>> outputs;
  for (bool flash : {false, true}) {
    ctx = net.graph_ctx();
    WhisperEncoderGraph g = build_encoder_graph(ctx, net.w, net.hp, 32, flash);
    ASSERT_NE(g.graph, nullptr);
    // Both dimensions happen to be 16: the model width, and the 32 / 2 positions.
    EXPECT_EQ(g.output->ne[0], 16);
    EXPECT_EQ(g.output->ne[1], 16);
    // The seed is the same in both rounds, so the two attentions see the same mel input.
    const std::vector<float> mel = random_values(8 * 32, 5);
    net.compute(g.graph, [&] { ggml_backend_tensor_set(g.mel, mel.data(), 0, ggml_nbytes(g.mel)); });
    outputs.push_back(read(g.output));
    ggml_free(ctx);
  }
  // Equal sizes are asserted before the loop indexes both outputs.
  ASSERT_EQ(outputs[0].size(), outputs[1].size());
  for (size_t i = 0; i < outputs[0].size(); ++i) ASSERT_NEAR(outputs[0][i], outputs[1][i], 1e-3) << i;
}

// At the lengths of real windows the fused attention takes its tiled path over keys and
// values packed head by head; it must agree with the explicit softmax attention over the
// same projections to within 1e-4 of the outputs' scale with F32 weights. With F16 weights every
// product rounds its input to F16 first, so two attentions a millionth apart can leave a block
// output one F16 rounding apart (which roundings flip follows the compiler's order of the
// explicit path's float operations): there they must agree to within 2^-10 of the scale.
TEST(WhisperGraphs, FusedEncoderAttentionAtWindowLengthsMatchesTheExplicitOne) {
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(type));
    // 300 source positions instead of the default 16, as 600 frames become 300 positions.
    TinyNet net(type, 300);
    constexpr int32_t kFrames = 600;  // T 300: several tiles of queries and of keys
    const std::vector<float> mel = random_values(8 * kFrames, 11);
    std::vector<std::vector<float>> outputs;
    for (bool flash : {false, true}) {
      ggml_context* ctx = net.graph_ctx();
      WhisperEncoderGraph g = build_encoder_graph(ctx, net.w, net.hp, kFrames, flash);
      ASSERT_NE(g.graph, nullptr);
      net.compute(g.graph, [&] { ggml_backend_tensor_set(g.mel, mel.data(), 0, ggml_nbytes(g.mel)); });
      outputs.push_back(read(g.output));
      ggml_free(ctx);
    }
    float scale = 0.0f;
    for (float x : outputs[0]) scale = std::max(scale, std::fabs(x));
    // The tolerance is a fraction of the largest output. An output near zero would make it vanish,
    // or compare nothing of interest, so it is ruled out first.
    ASSERT_GT(scale, 0.1f);
    // With a largest value of 2 this allows 0.0002 for F32 and 2 / 1024, about 0.002, for F16.
    const float tolerance = (type == GGML_TYPE_F32 ? 1e-4f : 0x1p-10f) * scale;
    for (size_t i = 0; i < outputs[0].size(); ++i) ASSERT_NEAR(outputs[0][i], outputs[1][i], tolerance) << i;
  }
}

TEST(WhisperGraphs, DecoderArgumentChecks) {
  TinyNet net;
  WhisperKvCache cache;
  // A cache of 8 positions for 4 encoder positions, width 16 and two layers, small enough to be
  // exceeded by the calls below.
  ASSERT_TRUE(kv_cache_init(cache, net.backend, 8, 4, 16, 2, kKvF32));
  ggml_context* ctx = net.graph_ctx();
  // 33 tokens are one more than the 32 target positions of the network.
  EXPECT_EQ(build_decoder_graph(ctx, net.w, net.hp, 33, 4, false).graph, nullptr);
  // A single token has nothing after it to hide, so its graph comes without a causal mask. Callers
  // have to check before uploading one.
  EXPECT_EQ(build_decoder_graph(ctx, net.w, net.hp, 1, 4, false).causal_mask, nullptr);
  EXPECT_EQ(build_decoder_graph_kv(ctx, net.w, net.hp, cache, 4, 5, 4, 1, {}).graph, nullptr);  // 9 > n_ctx 8
  // A step over 9 self rows does not fit a cache of 8.
  EXPECT_EQ(build_step_graph(ctx, net.w, net.hp, cache, 9, 4, false).graph, nullptr);
  // The cache was made for one utterance, so a batch of two is refused although its 8 rows would
  // fit.
  EXPECT_EQ(build_step_graph_batched(ctx, net.w, net.hp, cache, 8, 4, 2, false).graph, nullptr);
  ggml_free(ctx);
  kv_cache_free(cache);
}

TEST(WhisperGraphs, PrefillPaddingAndMasks) {
  TinyNet net;
  WhisperKvCache cache;
  ASSERT_TRUE(kv_cache_init(cache, net.backend, 32, 4, 16, 2, kKvF32));
  // The cross rows are padded: 4 encoder positions take a capacity of 256. The unused ones have to
  // be masked when attending.
  EXPECT_EQ(cache.cross_capacity, 256);
  ggml_context* ctx = net.graph_ctx();
  // Starting at position 0 with 4 tokens, padding to a multiple of 32 widens the causal mask from
  // 4 columns to 32. The cross mask is as wide as the cache's capacity, not as the 4 real
  // positions.
  WhisperDecoderGraph padded = build_decoder_graph_kv(ctx, net.w, net.hp, cache, 4, 0, 4, 32, {});
  ASSERT_NE(padded.causal_mask, nullptr);
  EXPECT_EQ(padded.causal_mask->ne[0], 32);
  ASSERT_NE(padded.cross_mask, nullptr);
  EXPECT_EQ(padded.cross_mask->ne[0], 256);
  // A padding of 1 changes nothing, so the mask keeps the 4 columns of the tokens.
  WhisperDecoderGraph plain = build_decoder_graph_kv(ctx, net.w, net.hp, cache, 4, 0, 4, 1, {});
  EXPECT_EQ(plain.causal_mask->ne[0], 4);
  ggml_free(ctx);
  kv_cache_free(cache);
}

// One way to decode through the cache: with or without fused attention, and with one step graph
// computed repeatedly or a new graph for each token.
struct KvCase {
  const char* name;
  bool flash;
  bool reuse_step_graph;
};

// Greedy decoding through the cache (prefill, then one token at a time) must pick the
// same tokens as recomputing the whole sequence without a cache.
TEST(WhisperGraphs, CachedDecodingMatchesUncachedDecoder) {
  TinyNet net;
  const int T = 6, d = 16, steps = 12;
  const std::vector<float> enc = random_values(static_cast<size_t>(d * T), 9);
  const std::vector<int32_t> prefix = {3, 7, 1};

  // Reference: no cache, the whole sequence every step.
  std::vector<int32_t> reference = prefix;
  // Recomputes everything for each new token, from 3 tokens up to 14, and appends the winner; the
  // reference ends with 3 + 12 = 15 tokens.
  for (int s = 0; s < steps; ++s) {
    ggml_context* ctx = net.graph_ctx();
    const int n = static_cast<int>(reference.size());
    WhisperDecoderGraph g = build_decoder_graph(ctx, net.w, net.hp, n, T, false);
    ASSERT_NE(g.graph, nullptr);
    net.compute(g.graph, [&] {
      ggml_backend_tensor_set(g.token_ids, reference.data(), 0, ggml_nbytes(g.token_ids));
      ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, ggml_nbytes(g.encoder_out));
      // Row i belongs to the token that looks and column j to the token looked at; 0 leaves a
      // score alone, and -1e9 removes it in the softmax.
      std::vector<float> mask(static_cast<size_t>(n * n));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = j <= i ? 0.0f : -1e9f;
      if (g.causal_mask) ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
    });
    const std::vector<float> logits = read(g.logits_raw);
    // The graph returns logits for every position, but only the last row predicts a new token.
    reference.push_back(argmax(&logits[static_cast<size_t>((n - 1) * net.hp.vocab_size)], net.hp.vocab_size));
    ggml_free(ctx);
  }

  const std::vector<KvCase> cases = {{"per-step prefill graphs", false, false},
                                     {"reused step graph", false, true},
                                     {"reused step graph, fused attention", true, true},
                                     {"per-step prefill graphs, fused attention", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperKvCache cache;
    // Each case gets a cache of its own, so no rows written by the previous one can help it.
    ASSERT_TRUE(kv_cache_init(cache, net.backend, 32, T, d, 2, kKvF32));
    const HeldEncoderOut enc_out(net.backend, d, T, enc);

    ggml_context* ctx = net.graph_ctx();
    WhisperDecoderGraph cross = build_cross_kv_graph(ctx, net.w, net.hp, cache, enc_out.tensor, T);
    ASSERT_NE(cross.graph, nullptr);
    // No inputs to upload: the encoder output is already in its own tensor. This has to run before
    // any decoding, because the decoder graphs read the cross rows from the cache.
    net.compute(cross.graph, [] {});
    ggml_free(ctx);

    // 256 is the padded capacity; only the first 6 columns hold encoder positions and the rest
    // stay masked.
    const std::vector<float> cross_mask = [&] {
      std::vector<float> m(256, -1e9f);
      for (int j = 0; j < T; ++j) m[static_cast<size_t>(j)] = 0.0f;
      return m;
    }();

    std::vector<int32_t> tokens = prefix;
    const int n = static_cast<int>(prefix.size());
    ctx = net.graph_ctx();
    // Writes the 3 prefix tokens to rows 0 to 2 of the cache and gives the first prediction.
    WhisperDecoderGraph pre = build_decoder_graph_kv(ctx, net.w, net.hp, cache, n, 0, T, 1, {true, c.flash});
    ASSERT_NE(pre.graph, nullptr);
    net.compute(pre.graph, [&] {
      ggml_backend_tensor_set(pre.token_ids, prefix.data(), 0, ggml_nbytes(pre.token_ids));
      std::vector<int32_t> pos = {0, 1, 2};
      ggml_backend_tensor_set(ggml_graph_get_tensor(pre.graph, "dec.pos_ids"), pos.data(), 0,
                              3 * sizeof(int32_t));
      std::vector<float> mask(static_cast<size_t>(n * n));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = j <= i ? 0.0f : -1e9f;
      ggml_backend_tensor_set(pre.causal_mask, mask.data(), 0, ggml_nbytes(pre.causal_mask));
      // The cross mask has one row per token, so the same 256 values are repeated three times.
      std::vector<float> cm;
      for (int i = 0; i < n; ++i) cm.insert(cm.end(), cross_mask.begin(), cross_mask.end());
      ggml_backend_tensor_set(pre.cross_mask, cm.data(), 0, ggml_nbytes(pre.cross_mask));
    });
    std::vector<float> logits = read(pre.output);
    // The first token comes from the prefill itself, which is why the loops below start at step 1.
    tokens.push_back(argmax(&logits[static_cast<size_t>((n - 1) * net.hp.vocab_size)], net.hp.vocab_size));
    ggml_free(ctx);

    int n_past = n;
    if (c.reuse_step_graph) {
      ctx = net.graph_ctx();
      // 16 self rows are enough: the 11 remaining steps write rows 3 to 13.
      WhisperStepGraph step = build_step_graph(ctx, net.w, net.hp, cache, 16, T, c.flash);
      ASSERT_NE(step.graph, nullptr);
      std::vector<ggml_fp16_t> self_mask(16, ggml_fp32_to_fp16(-INFINITY));
      // Opens the prefix's rows; the others stay at minus infinity because they have not been
      // written yet.
      for (int j = 0; j < n_past; ++j) self_mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_sched_reset(net.sched);
      // Allocated once for all steps. The scheduler must not be reset inside the loop, or the
      // graph would lose its memory and the cross mask uploaded below.
      ASSERT_TRUE(ggml_backend_sched_alloc_graph(net.sched, step.graph));
      upload_mask(step.cross_mask, cross_mask);
      for (int s = 1; s < steps; ++s) {
        const int32_t t = tokens.back();
        const int64_t row = n_past;
        // A token also attends to itself, so its own row is opened before the step and not after
        // it.
        self_mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
        // Without padding in front, the position and the cache row to write are the same number.
        set_step_inputs(step, &t, &n_past, &row, self_mask);
        ASSERT_EQ(ggml_backend_sched_graph_compute(net.sched, step.graph), GGML_STATUS_SUCCESS);
        // Advances after the compute, so the next token goes to the next row; forgetting it would
        // overwrite the row just written.
        ++n_past;
        logits = read(step.logits);
        tokens.push_back(argmax(logits.data(), net.hp.vocab_size));
      }
      ggml_free(ctx);
    } else {
      for (int s = 1; s < steps; ++s) {
        ctx = net.graph_ctx();
        // One token at position n_past, hence a single position id, a cross mask of one row, and
        // no causal mask to upload.
        WhisperDecoderGraph g =
            build_decoder_graph_kv(ctx, net.w, net.hp, cache, 1, n_past, T, 1, {true, c.flash});
        ASSERT_NE(g.graph, nullptr);
        net.compute(g.graph, [&] {
          const int32_t t = tokens.back();
          ggml_backend_tensor_set(g.token_ids, &t, 0, sizeof t);
          ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &n_past, 0, sizeof n_past);
          ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, ggml_nbytes(g.cross_mask));
        });
        ++n_past;
        logits = read(g.output);
        tokens.push_back(argmax(logits.data(), net.hp.vocab_size));
        ggml_free(ctx);
      }
    }
    // Compares whole sequences, so the prefix and the 12 chosen tokens all have to agree.
    EXPECT_EQ(tokens, reference);
    kv_cache_free(cache);
  }
}

// Each row of the batched step equals the single-utterance step on the same cache rows.
TEST(WhisperGraphs, BatchedStepMatchesSingleSteps) {
  TinyNet net;
  const int d = 16, B = 3, T = 6, n_ctx = 16, steps = 6;
  std::vector<std::vector<float>> enc;
  for (int b = 0; b < B; ++b)
    enc.push_back(random_values(static_cast<size_t>(d * T), 20 + static_cast<unsigned>(b)));
  // The prefixes differ but all have 3 tokens, so the rows of the batch stay at the same position
  // throughout.
  const std::vector<std::vector<int32_t>> prefixes = {{3, 7, 1}, {2, 9, 4}, {5, 5, 5}};

  // Single runs through the reused step graph, prompt fed one position at a time.
  std::vector<std::vector<int32_t>> single(B);
  std::vector<std::vector<float>> single_logits(B);
  for (int b = 0; b < B; ++b) {
    WhisperKvCache cache;
    // Made by the batched initialiser with a batch of one, which still pads the cross rows to 256;
    // this is why the mask below has 256 values while the batch of three needs only T.
    ASSERT_TRUE(kv_cache_init_batched(cache, net.backend, n_ctx, T, d, 2, 1, kKvF32));
    ggml_context* ctx = net.graph_ctx();
    const HeldEncoderOut enc_out(net.backend, d, T, enc[static_cast<size_t>(b)]);
    WhisperDecoderGraph cross = build_cross_kv_graph(ctx, net.w, net.hp, cache, enc_out.tensor, T);
    net.compute(cross.graph, [] {});
    ggml_free(ctx);
    std::vector<float> cross_mask(256, -1e9f);
    for (int j = 0; j < T; ++j) cross_mask[static_cast<size_t>(j)] = 0.0f;

    ctx = net.graph_ctx();
    WhisperStepGraph step = build_step_graph(ctx, net.w, net.hp, cache, n_ctx, T, true);
    ASSERT_NE(step.graph, nullptr);
    ggml_backend_sched_reset(net.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(net.sched, step.graph));
    upload_mask(step.cross_mask, cross_mask);
    std::vector<ggml_fp16_t> mask(n_ctx, ggml_fp32_to_fp16(-INFINITY));
    int32_t token = prefixes[static_cast<size_t>(b)][0];
    // 9 positions in all: 0 to 2 take the prompt, 3 to 8 the tokens chosen before them.
    for (int32_t pos = 0; pos < 3 + steps; ++pos) {
      // After the prompt, token keeps the winner of the previous step.
      if (pos < 3) token = prefixes[static_cast<size_t>(b)][static_cast<size_t>(pos)];
      const int64_t row = pos;
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      set_step_inputs(step, &token, &pos, &row, mask);
      ASSERT_EQ(ggml_backend_sched_graph_compute(net.sched, step.graph), GGML_STATUS_SUCCESS);
      const std::vector<float> logits = read(step.logits);
      // Logits of the first two prompt positions predict tokens that are already given. Position 2
      // gives the first choice, so 7 tokens are collected over positions 2 to 8.
      if (pos >= 2) {
        token = argmax(logits.data(), net.hp.vocab_size);
        single[static_cast<size_t>(b)].push_back(token);
        // Appended one after another, so the batched run can find a step's logits by its offset.
        single_logits[static_cast<size_t>(b)].insert(single_logits[static_cast<size_t>(b)].end(),
                                                     logits.begin(), logits.end());
      }
    }
    ggml_free(ctx);
    kv_cache_free(cache);
  }

  WhisperKvCache cache;
  ASSERT_TRUE(kv_cache_init_batched(cache, net.backend, n_ctx, T, d, 2, B, kKvF32));
  // With more than one utterance the cross capacity is exactly T, without padding.
  EXPECT_EQ(cache.cross_capacity, T);
  ggml_context* ctx = net.graph_ctx();
  WhisperDecoderGraph cross = build_cross_kv_graph_batched(ctx, net.w, net.hp, cache, T, B);
  ASSERT_NE(cross.graph, nullptr);
  net.compute(cross.graph, [&] {
    std::vector<float> all;
    // The encoder outputs are laid end to end, 96 values each, in the order of the batch rows.
    for (const auto& e : enc) all.insert(all.end(), e.begin(), e.end());
    ggml_backend_tensor_set(cross.encoder_out, all.data(), 0, ggml_nbytes(cross.encoder_out));
  });
  ggml_free(ctx);

  ctx = net.graph_ctx();
  WhisperStepGraph step = build_step_graph_batched(ctx, net.w, net.hp, cache, n_ctx, T, B, true);
  ASSERT_NE(step.graph, nullptr);
  ggml_backend_sched_reset(net.sched);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(net.sched, step.graph));
  // All zeros: each utterance has the full T positions and the capacity has no padding, so there
  // is nothing to hide.
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T * B), ggml_fp32_to_fp16(0.0f));
  ggml_backend_tensor_set(step.cross_mask, cross_mask.data(), 0, ggml_nbytes(step.cross_mask));
  // One run of n_ctx values per utterance; utterance b starts at b * 16.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_ctx * B), ggml_fp32_to_fp16(-INFINITY));
  std::vector<int32_t> tokens(B);
  std::vector<std::vector<int32_t>> batched(B);
  for (int32_t pos = 0; pos < 3 + steps; ++pos) {
    std::vector<int32_t> positions(B, pos);
    std::vector<int64_t> rows(B, pos);
    for (int b = 0; b < B; ++b) {
      if (pos < 3)
        tokens[static_cast<size_t>(b)] = prefixes[static_cast<size_t>(b)][static_cast<size_t>(pos)];
      // Opens the same position for each utterance: at position 4, entries 4, 20 and 36.
      mask[static_cast<size_t>(b * n_ctx + pos)] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(step.token_id, tokens.data(), 0, ggml_nbytes(step.token_id));
    ggml_backend_tensor_set(step.pos_id, positions.data(), 0, ggml_nbytes(step.pos_id));
    ggml_backend_tensor_set(step.kv_idx, rows.data(), 0, ggml_nbytes(step.kv_idx));
    ggml_backend_tensor_set(step.self_mask, mask.data(), 0, ggml_nbytes(step.self_mask));
    // The graph stays allocated through the loop; only its four changing inputs are uploaded
    // again, and the cross mask stays in place.
    ASSERT_EQ(ggml_backend_sched_graph_compute(net.sched, step.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> logits = read(step.logits);
    if (pos >= 2) {
      for (int b = 0; b < B; ++b) {
        const float* row = &logits[static_cast<size_t>(b * net.hp.vocab_size)];
        // Offset into the single run's logits, which start at position 2: position 4 is the third
        // entry, at 2 * 40 = 80.
        const size_t at = static_cast<size_t>((pos - 2) * net.hp.vocab_size);
        for (int v = 0; v < net.hp.vocab_size; ++v) {
          // A tolerance and not equality, as the two graphs multiply matrices of different shapes;
          // the tokens below must be identical.
          ASSERT_NEAR(row[v], single_logits[static_cast<size_t>(b)][at + static_cast<size_t>(v)], 1e-3);
        }
        // Feeds the winner back as the next input; during the prompt it is overwritten at the top
        // of the loop.
        tokens[static_cast<size_t>(b)] = argmax(row, net.hp.vocab_size);
        batched[static_cast<size_t>(b)].push_back(tokens[static_cast<size_t>(b)]);
      }
    }
  }
  EXPECT_EQ(batched, single);
  ggml_free(ctx);
  kv_cache_free(cache);
}

// Candidates decoded side by side from one prefix (its rows copied into each, the cross rows
// shared) give every candidate the logits and tokens of decoding it alone through the single
// step graph.
TEST(WhisperGraphs, CandidateStepMatchesSingleSteps) {
  TinyNet net;
  const int d = 16, B = 3, T = 6, steps = 6;
  const std::vector<float> enc = random_values(static_cast<size_t>(d * T), 31);
  const std::vector<int32_t> prefix = {3, 7, 1};
  const int n = static_cast<int>(prefix.size());
  WhisperKvCache cache;
  ASSERT_TRUE(kv_cache_init(cache, net.backend, net.hp.max_target_positions, T, d, 2, kKvF32));
  const HeldEncoderOut enc_out(net.backend, d, T, enc);
  ggml_context* ctx = net.graph_ctx();
  // The cross rows are computed once. Neither the prefills nor the steps change them, so every run
  // in this test reads the same ones.
  net.compute(build_cross_kv_graph(ctx, net.w, net.hp, cache, enc_out.tensor, T).graph, [] {});
  ggml_free(ctx);
  std::vector<float> cross_mask;
  fill_cross_mask(cross_mask, cache.cross_capacity, 1, T);

  // The prefix's rows in the single cache, as every attempt's prefill leaves them.
  auto prefill = [&] {
    ggml_context* pctx = net.graph_ctx();
    WhisperDecoderGraph pre = build_decoder_graph_kv(pctx, net.w, net.hp, cache, n, 0, T, 1, {true, true});
    ASSERT_NE(pre.graph, nullptr);
    net.compute(pre.graph, [&] {
      ggml_backend_tensor_set(pre.token_ids, prefix.data(), 0, ggml_nbytes(pre.token_ids));
      const std::vector<int32_t> pos = {0, 1, 2};
      // The token ids and the positions are both 3 int32 values, so the size of one serves for the
      // other.
      ggml_backend_tensor_set(ggml_graph_get_tensor(pre.graph, "dec.pos_ids"), pos.data(), 0,
                              ggml_nbytes(pre.token_ids));
      std::vector<float> mask(static_cast<size_t>(n * n));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = j <= i ? 0.0f : -1e9f;
      ggml_backend_tensor_set(pre.causal_mask, mask.data(), 0, ggml_nbytes(pre.causal_mask));
      std::vector<float> cm;
      fill_cross_mask(cm, cache.cross_capacity, n, T);
      ggml_backend_tensor_set(pre.cross_mask, cm.data(), 0, ggml_nbytes(pre.cross_mask));
    });
    ggml_free(pctx);
  };

  // Alone: each candidate's first token forced, then its greedy choice.
  std::vector<std::vector<int32_t>> alone(B);
  std::vector<std::vector<float>> alone_logits(B);
  for (int b = 0; b < B; ++b) {
    // Run again for each candidate, to start from the prefix's rows. Rows left behind by the
    // previous candidate do no harm: the fresh mask hides them until they are written again.
    prefill();
    ctx = net.graph_ctx();
    WhisperStepGraph step = build_step_graph(ctx, net.w, net.hp, cache, 16, T, true);
    ASSERT_NE(step.graph, nullptr);
    ggml_backend_sched_reset(net.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(net.sched, step.graph));
    upload_mask(step.cross_mask, cross_mask);
    std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
    for (int j = 0; j < n; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    // Gives 5, 16 and 27, the same first tokens that the side-by-side run starts from.
    int32_t token = 5 + 11 * b;
    for (int32_t pos = n; pos < n + steps; ++pos) {
      // Recorded before the step, so the list holds the forced token and the next five choices;
      // the winner of the last step is not recorded.
      alone[static_cast<size_t>(b)].push_back(token);
      const int64_t row = pos;
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      set_step_inputs(step, &token, &pos, &row, mask);
      ASSERT_EQ(ggml_backend_sched_graph_compute(net.sched, step.graph), GGML_STATUS_SUCCESS);
      const std::vector<float> logits = read(step.logits);
      alone_logits[static_cast<size_t>(b)].insert(alone_logits[static_cast<size_t>(b)].end(), logits.begin(),
                                                  logits.end());
      token = argmax(logits.data(), net.hp.vocab_size);
    }
    ggml_free(ctx);
  }

  // The last candidate's prefill is repeated so that the copy below starts from the same state as
  // the runs above.
  prefill();
  WhisperCandidateCache candidates;
  // Holds the self rows of the three candidates. The cross rows stay in the single cache, which
  // therefore has to live as long as the step graph is used.
  ASSERT_TRUE(candidate_cache_ensure(candidates, net.backend, net.hp.max_target_positions, d,
                                     net.hp.dec_n_heads, 2, B, kKvF32));
  ctx = net.graph_ctx();
  // Copies the first n rows of the single cache to each candidate. It has to be computed before
  // the step graph, whose mask opens those rows at once.
  net.compute(build_candidate_fill_graph(ctx, net.hp, cache, candidates, n), [] {});
  ggml_free(ctx);
  ctx = net.graph_ctx();
  WhisperStepGraph step = build_candidate_step_graph(ctx, net.w, net.hp, cache, candidates, T);
  ASSERT_NE(step.graph, nullptr);
  EXPECT_EQ(step.batch, B);
  ggml_backend_sched_reset(net.sched);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(net.sched, step.graph));
  std::vector<float> cross_masks;
  fill_cross_mask(cross_masks, cache.cross_capacity, B, T);
  upload_mask(step.cross_mask, cross_masks);
  // One row of the self mask serves all candidates, unlike the batched step's mask per utterance:
  // they share the prefix length and advance together.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(step.n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int j = 0; j < n; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
  std::vector<int32_t> tokens = {5, 16, 27};
  std::vector<std::vector<int32_t>> side_by_side(B);
  for (int32_t pos = n; pos < n + steps; ++pos) {
    const std::vector<int32_t> positions(B, pos);
    const std::vector<int64_t> rows(B, pos);
    // Recorded before the step, as in the runs alone, so the two lists can be compared entry by
    // entry.
    for (int b = 0; b < B; ++b)
      side_by_side[static_cast<size_t>(b)].push_back(tokens[static_cast<size_t>(b)]);
    mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
    set_step_inputs(step, tokens.data(), positions.data(), rows.data(), mask);
    ASSERT_EQ(ggml_backend_sched_graph_compute(net.sched, step.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> logits = read(step.logits);
    for (int b = 0; b < B; ++b) {
      const float* row = &logits[static_cast<size_t>(b * net.hp.vocab_size)];
      // The logits of the runs alone begin at position n, so position 5 is found at (5 - 3) * 40 =
      // 80.
      const size_t at = static_cast<size_t>((pos - n) * net.hp.vocab_size);
      for (int v = 0; v < net.hp.vocab_size; ++v)
        ASSERT_NEAR(row[v], alone_logits[static_cast<size_t>(b)][at + static_cast<size_t>(v)], 1e-3);
      tokens[static_cast<size_t>(b)] = argmax(row, net.hp.vocab_size);
    }
  }
  EXPECT_EQ(side_by_side, alone);
  ggml_free(ctx);
  // The candidates' rows have an allocation of their own, separate from the single cache's.
  candidate_cache_free(candidates);
  kv_cache_free(cache);
}

// On a CPU backend the step's stages are joined nodes (layer norm, product, bias, GELU, residual
// and cache write in one); they must compute what ggml's separate nodes compute, to the bit: the
// logits of every step and the cache rows written, for F32 and F16 weights and caches, on one
// thread and on several.
TEST(WhisperGraphs, JoinedStepNodesComputeWhatTheSeparateNodesDo) {
  struct Case {
    ggml_type weights;
    int kv_type;
    int threads;
  };
  // Weights and cache vary independently in type, and the thread counts of 3 and 4 split the work
  // into uneven shares, since the joined nodes divide it themselves.
  for (const Case& c : std::vector<Case>{{GGML_TYPE_F32, kKvF32, 1},
                                         {GGML_TYPE_F16, kKvF16, 1},
                                         {GGML_TYPE_F16, kKvF16, 3},
                                         {GGML_TYPE_F16, kKvF32, 4}}) {
    SCOPED_TRACE(std::string(ggml_type_name(c.weights)) + " weights, kv type " + std::to_string(c.kv_type) +
                 ", " + std::to_string(c.threads) + " threads");
    TinyNet net(c.weights);
    ggml_backend_cpu_set_n_threads(net.backend, c.threads);
    // If the joined nodes were not available here, the comparison would not exercise them.
    ASSERT_TRUE(fused_step_available(net.backend, net.w));
    const int d = 16, T = 6, steps = 8;
    const std::vector<float> enc = random_values(static_cast<size_t>(d * T), 41);
    WhisperKvCache cache;
    ASSERT_TRUE(kv_cache_init(cache, net.backend, net.hp.max_target_positions, T, d, 2, c.kv_type));
    const HeldEncoderOut enc_out(net.backend, d, T, enc);
    ggml_context* ctx = net.graph_ctx();
    net.compute(build_cross_kv_graph(ctx, net.w, net.hp, cache, enc_out.tensor, T).graph, [] {});
    ggml_free(ctx);
    std::vector<float> cross_mask;
    fill_cross_mask(cross_mask, cache.cross_capacity, 1, T);

    // Steps from position 0 with tokens chosen by the plain graph's logits; the joined graph is
    // fed the same tokens.
    std::vector<int32_t> tokens = {4};
    // Decodes 8 positions and returns all logits and the raw cache bytes. The plain pass must come
    // first: it extends the token list that the joined pass then reads, so both get the same input
    // even if their logits were to differ.
    auto decode = [&](bool joined, std::vector<float>& all_logits, std::vector<uint8_t>& rows) {
      // Zeroes the whole cache so that rows written by the other pass cannot hide a missing write,
      // and rows that no step reaches compare equal.
      ggml_backend_buffer_clear(cache.buffer, 0);
      ggml_context* sctx = net.graph_ctx();
      // The clearing removed the cross rows too, so they have to be computed again before the
      // first step.
      net.compute(build_cross_kv_graph(sctx, net.w, net.hp, cache, enc_out.tensor, T).graph, [] {});
      ggml_free(sctx);
      sctx = net.graph_ctx();
      WhisperStepGraph step = build_step_graph(sctx, net.w, net.hp, cache, 16, T, true, true, joined);
      ASSERT_NE(step.graph, nullptr);
      // Confirms that the requested kind of graph was built; two plain graphs would agree and
      // prove nothing.
      EXPECT_EQ(step.fused != nullptr, joined);
      ggml_backend_sched_reset(net.sched);
      ASSERT_TRUE(ggml_backend_sched_alloc_graph(net.sched, step.graph));
      upload_mask(step.cross_mask, cross_mask);
      std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
      for (int32_t pos = 0; pos < steps; ++pos) {
        const int64_t row = pos;
        mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
        set_step_inputs(step, &tokens[static_cast<size_t>(pos)], &pos, &row, mask);
        ASSERT_EQ(ggml_backend_sched_graph_compute(net.sched, step.graph), GGML_STATUS_SUCCESS);
        const std::vector<float> logits = read(step.logits);
        all_logits.insert(all_logits.end(), logits.begin(), logits.end());
        // Only the plain pass adds tokens, one per position: after position 0 the list grows from
        // 1 entry to 2.
        if (!joined && static_cast<int32_t>(tokens.size()) == pos + 1)
          tokens.push_back(argmax(logits.data(), net.hp.vocab_size));
      }
      // The key bytes come first and the value bytes follow, so one comparison covers both
      // tensors.
      rows.resize(ggml_nbytes(cache.self_k) + ggml_nbytes(cache.self_v));
      ggml_backend_tensor_get(cache.self_k, rows.data(), 0, ggml_nbytes(cache.self_k));
      ggml_backend_tensor_get(cache.self_v, rows.data() + ggml_nbytes(cache.self_k), 0,
                              ggml_nbytes(cache.self_v));
      ggml_free(sctx);
    };
    std::vector<float> plain_logits, joined_logits;
    std::vector<uint8_t> plain_rows, joined_rows;
    decode(false, plain_logits, plain_rows);
    decode(true, joined_logits, joined_rows);
    ASSERT_EQ(plain_logits.size(), joined_logits.size());
    // Compares the bytes, which also tells 0 from -0; the loop after it names the first index that
    // differs by value.
    EXPECT_EQ(std::memcmp(plain_logits.data(), joined_logits.data(), plain_logits.size() * sizeof(float)), 0);
    for (size_t i = 0; i < plain_logits.size(); ++i) ASSERT_EQ(plain_logits[i], joined_logits[i]) << i;
    EXPECT_EQ(plain_rows, joined_rows);
    kv_cache_free(cache);
  }
}

// The encoder on its joined CPU nodes (norms, biases, residual sums, head layout, the eight-wide
// GELU) gives the output of ggml's separate nodes within float rounding.
TEST(WhisperGraphs, EncoderOnTheJoinedNodesMatchesGgmlsNodes) {
  // F16 weights and 300 positions, so the joined nodes work at the length of a real window's order
  // and not on a handful of rows.
  TinyNet net(GGML_TYPE_F16, 300);
  constexpr int32_t kFrames = 600;
  const std::vector<float> mel = random_values(8 * kFrames, 13);
  std::vector<std::vector<float>> outputs;
  // The separate nodes go first, so outputs[0] is the reference whose scale sets the tolerance.
  // Both rounds use the fused attention; only the nodes around it change.
  for (bool cpu_nodes : {false, true}) {
    ggml_context* ctx = net.graph_ctx();
    WhisperEncoderGraph g = build_encoder_graph(ctx, net.w, net.hp, kFrames, true, cpu_nodes);
    ASSERT_NE(g.graph, nullptr);
    net.compute(g.graph, [&] { ggml_backend_tensor_set(g.mel, mel.data(), 0, ggml_nbytes(g.mel)); });
    outputs.push_back(read(g.output));
    ggml_free(ctx);
  }
  float scale = 0.0f;
  for (float x : outputs[0]) scale = std::max(scale, std::fabs(x));
  ASSERT_GT(scale, 0.1f);
  // Relative to the largest output: with a scale of 2 the two may differ by 0.00002.
  for (size_t i = 0; i < outputs[0].size(); ++i)
    ASSERT_NEAR(outputs[0][i], outputs[1][i], 1e-5f * scale) << i;
}

// The encoder's joined nodes give what ggml's separate nodes give, to the bit (the GELU, whose
// error function is its own, to within float rounding).
TEST(WhisperGraphs, EncoderNodesComputeWhatTheSeparateNodesDo) {
  TinyNet net;
  // 37 rows over 3 threads do not divide evenly, so the split has to cover the leftover row.
  const int d = 16, T = 37, H = 2;
  // Room for 16 descriptors, of which four are used; the values go to a buffer of their own that
  // outlives the graphs below.
  ggml_init_params params{16 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* data = ggml_init(params);
  ggml_tensor* x = ggml_new_tensor_2d(data, GGML_TYPE_F32, d, T);
  ggml_tensor* y = ggml_new_tensor_2d(data, GGML_TYPE_F32, d, T);
  ggml_tensor* w = ggml_new_tensor_1d(data, GGML_TYPE_F32, d);
  ggml_tensor* b = ggml_new_tensor_1d(data, GGML_TYPE_F32, d);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(data, net.backend);
  unsigned seed = 21;
  // Each tensor gets its own seed, so mixing up two inputs of a node would show in the result.
  for (ggml_tensor* t : {x, y, w, b}) {
    const std::vector<float> v = random_values(static_cast<size_t>(ggml_nelements(t)), seed++);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
  }
  ggml_backend_cpu_set_n_threads(net.backend, 3);
  // One operation built in two ways. exact asks for identical values; otherwise a small rounding
  // difference is allowed.
  struct Pair {
    const char* name;
    std::function<ggml_tensor*(ggml_context*)> joined;
    std::function<ggml_tensor*(ggml_context*)> separate;
    bool exact;
  };
  const std::vector<Pair> pairs = {
      {"layer norm", [&](ggml_context* c) { return layer_norm_node(c, x, w, b); },
       [&](ggml_context* c) { return ggml_add(c, ggml_mul(c, ggml_norm(c, x, 1e-5f), w), b); }, true},
      {"bias and residual", [&](ggml_context* c) { return bias_residual_node(c, y, b, x); },
       [&](ggml_context* c) { return ggml_add(c, x, ggml_add(c, y, b)); }, true},
      {"heads with a bias", [&](ggml_context* c) { return heads_node(c, y, b, H); },
       [&](ggml_context* c) {
         // The bias is added before the split. The reshape gives [8, 2, 37], the permutation [8,
         // 37, 2], so each head's rows lie together; ggml_cont then copies them into that order in
         // memory.
         return ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, ggml_add(c, y, b), d / H, H, T), 0, 2, 1, 3));
       },
       true},
      {"heads", [&](ggml_context* c) { return heads_node(c, y, nullptr, H); },
       [&](ggml_context* c) {
         // The same layout without the bias, which the joined node leaves out when it is given a
         // null pointer.
         return ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, y, d / H, H, T), 0, 2, 1, 3));
       },
       true},
      {"bias and GELU", [&](ggml_context* c) { return bias_gelu_node(c, y, b); },
       [&](ggml_context* c) { return ggml_gelu_erf(c, ggml_add(c, y, b)); }, false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    std::vector<std::vector<float>> out;
    // The joined node is built first, so out[0] is its result and out[1] the reference.
    for (const auto& build : {p.joined, p.separate}) {
      ggml_context* ctx = net.graph_ctx();
      ggml_cgraph* gf = ggml_new_graph(ctx);
      ggml_tensor* result = build(ctx);
      ggml_build_forward_expand(gf, result);
      net.compute(gf, [] {});
      out.push_back(read(result));
      ggml_free(ctx);
    }
    ASSERT_EQ(out[0].size(), out[1].size());
    for (size_t i = 0; i < out[0].size(); ++i) {
      if (p.exact) {
        ASSERT_EQ(out[0][i], out[1][i]) << i;
      } else {
        // Absolute below 1 and relative above it: a reference of 0.01 allows 2e-7, one of 3 allows
        // 6e-7.
        ASSERT_NEAR(out[0][i], out[1][i], 2e-7f * std::max(1.0f, std::fabs(out[1][i]))) << i;
      }
    }
  }
  // Freed after the last graph, because every graph above reads these tensors directly.
  ggml_backend_buffer_free(buffer);
  ggml_free(data);
}

TEST(WhisperKvCache, CapacitiesAndTypes) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  struct Case {
    int32_t T;
    int32_t B;
    int32_t capacity;
  };
  // A single utterance is rounded up to a multiple of 256: 1500 becomes 6 * 256 = 1536, 1 becomes
  // 256, and 256 stays. A batch of three keeps 1500 as it is.
  for (const Case& c : std::vector<Case>{{1500, 1, 1536}, {1, 1, 256}, {256, 1, 256}, {1500, 3, 1500}}) {
    WhisperKvCache cache;
    ASSERT_TRUE(kv_cache_init_batched(cache, cpu, 8, c.T, 4, 1, c.B, kKvF16));
    EXPECT_EQ(cache.cross_capacity, c.capacity);
    EXPECT_EQ(cache.n_batch, c.B);
    EXPECT_EQ(cache.self_k->type, GGML_TYPE_F16);
    kv_cache_free(cache);
  }
  WhisperKvCache bad;
  // The last argument is the cache type, and 2 is refused. The context stays null after the
  // failure, so there is nothing to free.
  EXPECT_FALSE(kv_cache_init(bad, cpu, 8, 4, 4, 1, 2));
  EXPECT_EQ(bad.ctx, nullptr);
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace transcribe::whisper
