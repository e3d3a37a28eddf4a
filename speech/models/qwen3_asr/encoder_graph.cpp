// The chunk plan, the host-side encoder inputs and the two encoder graphs.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"
#include "speech/models/qwen3_asr/encoder.h"

namespace transcribe::qwen3_asr {
namespace {

// Node capacity of either graph. The node count grows with the number of transformer blocks, not
// with the audio length or the batch size.
constexpr int kEncoderGraphNodes = 8192;

// 3x3 convolution of stride 2 and padding 1 over [time, frequency, channels, chunks], bias
// per channel, exact GELU.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias) {
  // With a 3x3 kernel each axis of length n becomes (n + 1) / 2, rounded down: 100 frames give 50,
  // then 25, then 13. tokens_after_convs repeats this arithmetic and has to change together with
  // the stride or padding.
  ggml_tensor* y = ggml_conv_2d_direct(ctx, kernel, x, 2, 2, 1, 1, 1, 1);
  // Shaped [1, 1, channels, 1], the bias broadcasts over time, frequency and chunks.
  y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
  return ggml_gelu_erf(ctx, y);
}

// Convolutions and the linear layer: mel chunks [frames, bins, 1, N] -> [C, W', N]; null
// after the message when the chunks do not shrink to `tokens_per_chunk`.
ggml_tensor* subsample(ggml_context* ctx, ggml_tensor* mel, const QwenAsrWeights& w, int32_t tokens_per_chunk,
                       bool batched) {
  ggml_tensor* x = conv_gelu(ctx, mel, w.conv0_w, w.conv0_b);
  x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b);
  x = conv_gelu(ctx, x, w.conv2_w, w.conv2_b);  // [W', M3, D, N]
  // The position table and the later reshapes rely on this width, so a kernel of another size in
  // the weights is caught here and not as a shape assertion further on.
  if (x->ne[0] != tokens_per_chunk) {
    if (batched)
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
                 static_cast<long long>(x->ne[0]), static_cast<long long>(tokens_per_chunk));
    else
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                 static_cast<long long>(x->ne[0]), static_cast<long long>(tokens_per_chunk));
    return nullptr;
  }
  const int64_t W = x->ne[0], M3 = x->ne[1], D = x->ne[2], N = x->ne[3];
  // One feature vector per time step, indexed channel * M3 + frequency bin.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [M3, D, W, N]
  // The order of the M3 * D features is fixed by the weights of conv_out_w; swapping channel and
  // frequency would keep the shape valid and give wrong embeddings. For 128 mel bins M3 is 16. The
  // reshape needs the contiguous copy made above, as a permute only changes strides.
  x = ggml_reshape_3d(ctx, x, M3 * D, W, N);
  return ggml_mul_mat(ctx, w.conv_out_w, x);  // [C, W, N]
}

// Final norm and projector over x [C, T(, B)].
ggml_tensor* encoder_tail(ggml_context* ctx, ggml_tensor* x, const QwenAsrWeights& w, ggml_tensor** ln_post) {
  // ln_post is an optional out parameter: the single graph keeps the normed tensor for dumps, the
  // batched one passes null.
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  if (ln_post != nullptr) *ln_post = tensor_set_name(x, "enc.ln_post.out");
  x = ggml_gelu_erf(ctx, linear(ctx, x, w.proj1_w, w.proj1_b, true));
  return linear(ctx, x, w.proj2_w, w.proj2_b, true);
}

}  // namespace

// Halves three times, rounding up: 50 frames give 25, 13, then 7 tokens, and a single frame still
// gives 1. The 64-bit working value keeps t + 1 from overflowing at the largest int32_t.
int32_t tokens_after_convs(int32_t frames) {
  int64_t t = frames;
  for (int i = 0; i < 3; ++i) t = (t + 1) / 2;
  return static_cast<int32_t>(t);
}

// For n_window = 50 and 250 frames: chunks of 100 frames, 3 chunks, 50 frames in the last, 13
// tokens per full chunk and 7 in the last, so 39 padded and 33 valid tokens. Bad input returns the
// all-zero plan, which callers detect by n_chunks.
QwenAsrChunkPlan make_chunk_plan(int32_t n_frames, const QwenAsrHParams& hp) {
  QwenAsrChunkPlan p;
  const int64_t chunk = 2 * static_cast<int64_t>(hp.n_window);
  if (n_frames <= 0 || hp.n_window <= 0 || chunk > std::numeric_limits<int32_t>::max()) return p;
  const int64_t n_chunks = (n_frames + chunk - 1) / chunk;
  // Two halvings are enough because the first convolution takes 2 * n_window frames to exactly
  // n_window. The result equals tokens_after_convs of a full chunk.
  const int64_t tokens_per_chunk = ((hp.n_window + 1) / 2 + 1) / 2;
  // Never 0 for a non-empty utterance: 200 frames in chunks of 100 give 2 chunks, the last one
  // full.
  const int64_t last_frames = n_frames - (n_chunks - 1) * chunk;
  const int64_t last_tokens = tokens_after_convs(static_cast<int32_t>(last_frames));
  p.n_frames = n_frames;
  p.chunk_frames = static_cast<int32_t>(chunk);
  p.n_chunks = static_cast<int32_t>(n_chunks);
  p.last_frames = static_cast<int32_t>(last_frames);
  p.tokens_per_chunk = static_cast<int32_t>(tokens_per_chunk);
  p.last_tokens = static_cast<int32_t>(last_tokens);
  p.padded_tokens = static_cast<int32_t>(n_chunks * tokens_per_chunk);
  p.valid_tokens = static_cast<int32_t>(last_tokens + (n_chunks - 1) * tokens_per_chunk);
  return p;
}

void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const QwenAsrChunkPlan& plan,
                     float* out) {
  const size_t F = static_cast<size_t>(plan.chunk_frames);
  // Clearing the whole output first means that the loop need not pad the short last chunk.
  std::fill(out, out + F * static_cast<size_t>(n_mels) * static_cast<size_t>(plan.n_chunks), 0.0f);
  for (int32_t c = 0; c < plan.n_chunks; ++c) {
    const int64_t first = static_cast<int64_t>(c) * plan.chunk_frames;
    // Below chunk_frames only in the last chunk.
    const int64_t count = std::min<int64_t>(plan.chunk_frames, n_frames - first);
    for (int32_t b = 0; b < n_mels; ++b) {
      // Source rows are n_frames apart and destination rows F apart. With 250 frames, 128 bins and
      // F = 100, bin 1 of chunk 2 copies 50 floats from offset 450 to offset 25700.
      const float* src = mel + static_cast<size_t>(b) * static_cast<size_t>(n_frames) + first;
      float* dst = out + (static_cast<size_t>(c) * static_cast<size_t>(n_mels) + static_cast<size_t>(b)) * F;
      std::copy(src, src + count, dst);
    }
  }
}

std::vector<float> sinusoid_positions(int32_t width, int32_t n, double max_timescale) {
  std::vector<float> out(n > 0 && width > 0 ? static_cast<size_t>(n) * static_cast<size_t>(width) : 0, 0.0f);
  // An odd width cannot be split into sines and cosines and gives a table of zeros; a width or
  // count below 1 gives an empty one.
  if (width <= 0 || width % 2 != 0 || n < 1) return out;
  const int32_t half = width / 2;
  // A table of one frequency has no spacing between frequencies to divide by.
  const double increment = half > 1 ? std::log(max_timescale) / (half - 1) : 0.0;
  for (int32_t p = 0; p < n; ++p) {
    float* row = out.data() + static_cast<size_t>(p) * static_cast<size_t>(width);
    for (int32_t j = 0; j < half; ++j) {
      // For width 4 and a max_timescale of 10000, position 1 has the angles 1 and 0.0001, so its
      // row is about 0.841, 0.0001, 0.540, 1.0. Sines fill the first half of a row and cosines the
      // second; they are not interleaved.
      const double angle = p * std::exp(-increment * j);
      row[j] = static_cast<float>(std::sin(angle));
      row[half + j] = static_cast<float>(std::cos(angle));
    }
  }
  return out;
}

std::vector<float> full_attention_mask(const QwenAsrChunkPlan& plan) {
  const size_t T = static_cast<size_t>(std::max(plan.valid_tokens, 0));
  return std::vector<float>(T * T, 0.0f);
}

// Shared by both graphs. A 2-D x has ne[2] = 1, so the single pass runs as a batch of one and gets
// its result back as [C, T, 1]. n_heads must divide width, or the split into heads does not
// preserve the element count.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncoderBlock& w,
                           int32_t width, int32_t n_heads, bool use_flash) {
  const int64_t hd = width / n_heads, nh = n_heads, T = x->ne[1], B = x->ne[2];
  // Handed to the attention operators, which scale the scores before adding the mask. For width
  // 1024 and 16 heads, hd is 64 and the scale 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* h = layer_norm(ctx, x, w.norm_attn_w, w.norm_attn_b);
  auto heads = [&](ggml_tensor* t) {  // [hd, T, nh, B]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, nh, T, B), 0, 2, 1, 3));
  };
  ggml_tensor* q = heads(linear(ctx, h, w.q_w, w.q_b, true));
  ggml_tensor* k = heads(linear(ctx, h, w.k_w, w.k_b, true));
  ggml_tensor* v = heads(linear(ctx, h, w.v_w, w.v_b, true));
  ggml_tensor* att = nullptr;
  if (use_flash) {
    // The flash operator already returns the heads next to hd, so a reshape alone merges them; the
    // other branch has to permute first.
    att = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, nh, T, B]
    att = ggml_reshape_3d(ctx, att, hd * nh, T, B);
  } else {
    // ggml_mul_mat sums over the first dimension, here hd, which leaves the keys in dimension 0,
    // where the softmax normalizes. The mask [T, T, 1, B] broadcasts over the heads.
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, nh, B]
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // The values are transposed so that the next product sums over the keys.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T, hd, nh, B]
    att = ggml_mul_mat(ctx, vt, scores);                                 // [hd, T_q, nh, B]
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));            // [hd, nh, T, B]
    att = ggml_reshape_3d(ctx, att, hd * nh, T, B);
  }
  // The residual adds to the x from before the norm, and the feed-forward part below then norms
  // the sum.
  x = ggml_add(ctx, x, linear(ctx, att, w.out_w, w.out_b, true));
  h = layer_norm(ctx, x, w.norm_ffn_w, w.norm_ffn_b);
  h = ggml_gelu_erf(ctx, linear(ctx, h, w.fc1_w, w.fc1_b, true));
  return ggml_add(ctx, x, linear(ctx, h, w.fc2_w, w.fc2_b, true));
}

// On failure the caller gets a default struct with a null graph, not a half-filled one, so testing
// graph is enough.
QwenAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                        const QwenAsrChunkPlan& plan, bool use_flash) {
  QwenAsrEncoderGraph g;
  const int32_t N = plan.n_chunks;
  if (ctx == nullptr || N <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)",
               static_cast<void*>(ctx), N);
    return g;
  }
  const int64_t C = hp.enc_d_model, W = plan.tokens_per_chunk, T = plan.valid_tokens;
  g.mel_in = named_input(ctx, GGML_TYPE_F32, plan.chunk_frames, hp.num_mel_bins, 1, N, "enc.mel_in");
  g.pos_emb_in = named_input(ctx, GGML_TYPE_F32, C, W, 1, 1, "enc.pos_emb.in");
  g.attn_mask_in =
      named_input(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, T, T, 1, 1, "enc.attn_mask.in");
  ggml_tensor* x = subsample(ctx, g.mel_in, w, plan.tokens_per_chunk, false);
  if (x == nullptr) return QwenAsrEncoderGraph{};
  g.subsample_out = tensor_set_name(x, "enc.subsample.out");
  debug_keep_tensor(x);
  // The [C, W] table broadcasts over the chunk dimension, which makes positions restart in each
  // chunk. It must be added before the chunks are joined into one sequence.
  x = ggml_add(ctx, x, ggml_reshape_2d(ctx, g.pos_emb_in, C, W));
  x = ggml_reshape_2d(ctx, x, C, W * N);
  // The padded tail of the last chunk holds no audio.
  if (T < W * N) x = ggml_view_2d(ctx, x, C, T, x->nb[1], 0);
  // The view above keeps the first T rows, for example 33 of 39. That drops exactly the padding,
  // since chunks lie in time order and only the last can be short.
  g.pos_add_out = tensor_set_name(x, "enc.pos_add.out");
  debug_keep_tensor(x);
  const int32_t n_blocks = static_cast<int32_t>(w.enc_blocks.size());
  for (int32_t l = 0; l < n_blocks; ++l) {
    x = encoder_block(ctx, x, g.attn_mask_in, w.enc_blocks[static_cast<size_t>(l)], hp.enc_d_model,
                      hp.enc_n_heads, use_flash);
    // With a single block the first branch wins, and block_last_out stays null.
    if (l == 0 || l == n_blocks - 1) {
      debug_keep_block_output(x, "enc", l);
      if (l == 0)
        g.block0_out = x;
      else
        g.block_last_out = x;
    }
  }
  g.output = tensor_set_name(encoder_tail(ctx, x, w, &g.ln_post_out), "enc.proj.out");
  debug_keep_tensor(g.ln_post_out);
  g.graph = new_output_graph(ctx, kEncoderGraphNodes, "qwen3_asr", "encoder", {g.output},
                             {g.subsample_out, g.pos_add_out, g.block0_out, g.block_last_out, g.ln_post_out});
  if (g.graph == nullptr) return QwenAsrEncoderGraph{};
  g.plan = plan;
  return g;
}

// Unlike the single graph this one keeps padding tokens in the sequence, because utterances of
// different lengths share a tensor; the caller's mask has to close them.
QwenAsrEncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                       const QwenAsrHParams& hp, int32_t n_chunks_max,
                                                       int32_t n_batch, bool use_flash) {
  QwenAsrEncoderGraphBatched g;
  if (ctx == nullptr || n_chunks_max <= 0 || n_batch <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
               n_chunks_max, n_batch);
    return g;
  }
  const int64_t C = hp.enc_d_model;
  const int64_t W = ((hp.n_window + 1) / 2 + 1) / 2;
  const int64_t Tu = W * n_chunks_max, B = n_batch;
  // Chunks of all utterances sit side by side in the last dimension, so the convolutions treat
  // them independently and no audio crosses a chunk border.
  g.mel_in = named_input(ctx, GGML_TYPE_F32, 2 * static_cast<int64_t>(hp.n_window), hp.num_mel_bins, 1,
                         B * n_chunks_max, "enc.mel_in");
  g.pos_emb_in = named_input(ctx, GGML_TYPE_F32, C, W, 1, 1, "enc.pos_emb.in");
  g.attn_mask_in =
      named_input(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, Tu, Tu, 1, B, "enc.attn_mask.in");
  ggml_tensor* x = subsample(ctx, g.mel_in, w, static_cast<int32_t>(W), true);
  if (x == nullptr) return QwenAsrEncoderGraphBatched{};
  x = ggml_add(ctx, x, ggml_reshape_2d(ctx, g.pos_emb_in, C, W));
  // Valid as a plain reshape because the n_chunks_max chunks of one utterance are adjacent in
  // mel_in, the layout that encode_all_batched writes.
  x = ggml_reshape_3d(ctx, x, C, Tu, B);
  for (const QwenAsrEncoderBlock& block : w.enc_blocks)
    x = encoder_block(ctx, x, g.attn_mask_in, block, hp.enc_d_model, hp.enc_n_heads, use_flash);
  g.output = tensor_set_name(encoder_tail(ctx, x, w, nullptr), "enc.proj.out");
  g.graph = new_output_graph(ctx, kEncoderGraphNodes, "qwen3_asr", "encoder(batched)", {g.output});
  if (g.graph == nullptr) return QwenAsrEncoderGraphBatched{};
  g.n_batch = n_batch;
  g.n_chunks_max = n_chunks_max;
  // encode_all_batched sizes the position table and the mask from these two counts, so they must
  // be the ones the inputs were shaped with.
  g.tokens_per_chunk = static_cast<int32_t>(W);
  g.tokens_per_utterance = static_cast<int32_t>(Tu);
  return g;
}

}  // namespace transcribe::qwen3_asr
