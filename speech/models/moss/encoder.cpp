/*
 * Turns audio samples into embeddings of the decoder's width in two stages. encode cuts the audio
 * into fixed chunks, runs the mel front end and a newly built encoder graph on each, and gathers
 * the kept frames on the host; one adaptor pass over the gathered frames then yields the
 * embeddings. The build functions only describe graphs, and encode allocates them, uploads the
 * input, computes and reads back, in that order. A builder reports failure by leaving its graph
 * field null. The session's graph context, scheduler and mel buffer are reused from pass to pass,
 * so results are copied out before the next graph is built.
 */
#include "speech/models/moss/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/gguf_load.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_new.h"
#include "speech/core/log.h"
#include "speech/models/moss/model.h"
#include "speech/models/moss/session.h"

namespace transcribe::moss {
namespace {

// The bias [C] is reshaped to [1, C] so that ggml_add broadcasts it along time: x is [T, C] here,
// with time as the fastest dimension, and one bias value serves a whole channel.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  return ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

// Unmasked multi-head attention over one chunk: q, k, v [D, T] -> [D, T].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads,
                       bool use_flash) {
  const int64_t D = q->ne[0], T = q->ne[1], hd = D / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // The permute swaps the heads and T dimensions, so that each head becomes its own matrix of T
  // rows; ggml_cont then lays the result out contiguously.
  auto split = [&](ggml_tensor* t) {
    return ggml_cont(ctx,
                     ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, heads, T), 0, 2, 1, 3));  // [hd, T, heads]
  };
  ggml_tensor* qh = split(q);
  ggml_tensor* kh = split(k);
  ggml_tensor* vh = split(v);
  // Both branches compute the same attention. The fused operator takes the keys and values as F16
  // here and returns [hd, heads, T], already in the order the final reshape needs, while the
  // manual branch has to permute back first.
  if (use_flash) {
    ggml_tensor* out =
        ggml_flash_attn_ext(ctx, qh, ggml_cast(ctx, kh, GGML_TYPE_F16), ggml_cast(ctx, vh, GGML_TYPE_F16),
                            nullptr, scale, 0.0f, 0.0f);  // [hd, heads, T]
    return ggml_reshape_2d(ctx, out, D, T);
  }
  ggml_tensor* scores =
      ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kh, qh), nullptr, scale, 0.0f);  // [T, T, heads]
  // ggml_mul_mat contracts over the first dimension of both operands, so the values are transposed
  // to bring T to the front, where it meets the key dimension of the scores.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));          // [T, hd, heads]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                             // [hd, T, heads]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));                     // [hd, heads, T]
  return ggml_reshape_2d(ctx, out, D, T);
}

void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

}  // namespace

// The integer form of a rounded-up division: with hop 160 and merge 4, S is 1280, so 1280 samples
// give 1279 / 1280 + 1 = 1 and 1281 samples give 2. S is computed in 64 bits, and the result is
// capped at INT32_MAX before the narrowing cast.
int32_t audio_token_count(int64_t n, const MossHParams& hp) {
  const int64_t S = 2 * static_cast<int64_t>(hp.hop_length) * hp.audio_merge_size;
  if (n < 1 || S < 1) return 0;
  return static_cast<int32_t>(std::min<int64_t>((n - 1) / S + 1, INT32_MAX));
}

int64_t chunk_samples(const MossHParams& hp) {
  return hp.n_samples >= 1 ? hp.n_samples : 30 * static_cast<int64_t>(hp.sample_rate);
}

// Builds the pre-norm transformer for one chunk. An odd frame count is refused because the second
// convolution halves the time axis and T is taken as exactly n_mel_frames / 2.
MossEncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     int32_t n_mel_frames, bool use_flash) {
  MossEncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_mel_frames);
    return g;
  }
  const int32_t T = n_mel_frames / 2;
  // Each encoder frame adds one row of the position table, so a longer chunk would have no rows to
  // add: 3000 mel frames need 1500 positions.
  if (T > hp.max_source_positions) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T,
               hp.max_source_positions);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mel_bins);
  ggml_set_name(g.mel, "enc.mel.in");
  ggml_set_input(g.mel);
  ggml_tensor* x =
      ggml_gelu_erf(ctx, add_channel_bias(ctx, conv1d_im2col(ctx, w.conv0_w, g.mel, 1, 1, 1), w.conv0_b));
  x = ggml_gelu_erf(ctx, add_channel_bias(ctx, conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1), w.conv1_b));
  // The convolutions work on [T, D]; the position table and the layers want one row of D values
  // per frame, hence the transpose.
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [D, T]
  // A shorter chunk uses the first T rows of the table through a view, without copying the
  // weights.
  ggml_tensor* pos =
      T == hp.max_source_positions ? w.pos_emb : ggml_view_2d(ctx, w.pos_emb, D, T, w.pos_emb->nb[1], 0);
  x = ggml_add(ctx, x, pos);
  g.pos_add = debug_keep_named(x, "enc.pos_add.out");
  const int32_t n_layers = static_cast<int32_t>(w.enc_layers.size());
  char name[64];
  for (int32_t i = 0; i < n_layers; ++i) {
    const MossEncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    // Normalisation comes before attention and again before the feed-forward part, and each result
    // is added to the unnormalised x. The key projection is the one projection here without a
    // bias.
    ggml_tensor* h = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    ggml_tensor* q = ggml_add(ctx, ggml_mul_mat(ctx, l.q_w, h), l.q_b);
    ggml_tensor* k = ggml_mul_mat(ctx, l.k_w, h);
    ggml_tensor* v = ggml_add(ctx, ggml_mul_mat(ctx, l.v_w, h), l.v_b);
    ggml_tensor* att = attention(ctx, q, k, v, hp.enc_n_heads, use_flash);
    x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, l.out_w, att), l.out_b));
    h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    h = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.fc1_w, h), l.fc1_b));
    x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, l.fc2_w, h), l.fc2_b));
    // With a single layer both conditions hold, and first_block and last_block are taken from the
    // same x; with no layers both stay null.
    if (i == 0) g.first_block = debug_keep_named(x, "enc.block.0.out");
    if (i == n_layers - 1) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      g.last_block = debug_keep_named(x, name);
    }
  }
  g.output = debug_keep_named(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
  ggml_set_output(g.output);
  g.graph = new_graph_logged(ctx, 8192, "moss", "encoder");
  if (g.graph == nullptr) return g;
  // The null test covers the block fields of an encoder without layers; the output is expanded
  // first, which pulls in everything it depends on.
  for (ggml_tensor* t : {g.output, g.pos_add, g.first_block, g.last_block})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  return g;
}

// Concatenates groups of consecutive frames and maps them through two linear layers and a
// normalisation. T_trim must be a multiple of the merge size, or the reshape would not cover the
// input exactly.
MossAdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     int32_t T_trim) {
  MossAdaptorGraph g;
  const int32_t merge = hp.audio_merge_size;
  if (ctx == nullptr || T_trim < 1 || merge < 1 || T_trim % merge != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, merge);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_trim);
  ggml_set_name(g.input, "enc.merge.in");
  ggml_set_input(g.input);
  // Frames lie one after another in memory, so the reshape alone joins neighbours: with D = 1024
  // and merge = 4, [1024, 1500] becomes [4096, 375].
  g.merged = debug_keep_named(ggml_cont(ctx, ggml_reshape_2d(ctx, g.input, D * merge, T_trim / merge)),
                              "enc.merge.out");
  ggml_tensor* y = ggml_silu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w.fc1_w, g.merged), w.fc1_b));
  y = ggml_add(ctx, ggml_mul_mat(ctx, w.fc2_w, y), w.fc2_b);
  // ggml_norm brings each row to zero mean and unit variance, then the learned scale and offset
  // are applied. Despite its name, rms_norm_eps is the epsilon of this mean-subtracting norm.
  y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, hp.rms_norm_eps), w.norm_out_w), w.norm_out_b);
  g.output = debug_keep_named(y, "enc.adaptor.out");
  ggml_set_output(g.output);
  g.graph = new_graph_logged(ctx, 2048, "moss", "adaptor");
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.output);
  ggml_build_forward_expand(g.graph, g.merged);
  // Set last, so T_enc stays 0 whenever the graph could not be built.
  g.T_enc = T_trim / merge;
  return g;
}

transcribe_status encode(MossSession& s, const MossModel& m, const float* samples, int64_t n, bool single,
                         std::vector<float>& out, int32_t& T_enc, int64_t& mel_us, int64_t& encode_us) {
  const MossHParams& hp = m.hparams;
  TRANSCRIBE_TRY(ensure_scheduler(s, m));
  const int64_t C = chunk_samples(hp);
  const int64_t D = hp.enc_d_model;
  const int32_t merge = hp.audio_merge_size;
  std::vector<float> chunk(static_cast<size_t>(C));
  std::vector<float> frames;  // kept encoder frames of every chunk, D values each
  std::vector<float> host;
  for (int64_t start = 0; start < n; start += C) {
    const int64_t real_len = std::min(n - start, C);
    // The count comes from the real samples, not the padded chunk. With hop 160 and merge 4, 16000
    // samples give 15999 / 1280 + 1 = 13 embeddings, so 13 * 4 = 52 encoder frames are kept and
    // those from the padding are dropped.
    const int32_t keep = audio_token_count(real_len, hp);
    if (keep < 1) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)",
                 static_cast<int>(real_len));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The buffer is reused, so it is cleared first: a short last chunk would otherwise carry
    // samples of the chunk before it. The front end gets the full C samples for every chunk.
    std::fill(chunk.begin(), chunk.end(), 0.0f);
    std::copy(samples + start, samples + start + real_len, chunk.begin());
    int bands = 0;
    int n_frames = 0;
    int64_t t0 = ggml_time_us();
    const transcribe_status st =
        m.frontend->compute(chunk.data(), chunk.size(), s.mel, bands, n_frames, s.n_threads);
    mel_us += ggml_time_us() - t0;
    if (st != TRANSCRIBE_OK) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: mel compute failed (%s)", transcribe_status_string(st));
      return st;
    }
    // Dumps are limited to the first chunk of a single run; later chunks would use the same names.
    const bool first_dump = single && start == 0 && debug_dump_enabled();
    if (first_dump) {
      const int64_t shape[2] = {bands, n_frames};
      dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                    "frontend.mel.norm");
    }
    TRANSCRIBE_TRY(new_graph_context(s, 16));
    const MossEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, n_frames, s.encoder_use_flash);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // The encoder reads num_mel_bins rows (equal to the front end's bands, checked at load).
    if (s.mel.size() < static_cast<size_t>(ggml_nelements(g.mel))) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The input tensor has backend memory only once the graph is allocated, so the upload cannot
    // move above allocate_graph.
    ggml_backend_tensor_set(g.mel, s.mel.data(), 0, ggml_nbytes(g.mel));
    t0 = ggml_time_us();
    if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: encoder graph compute failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    encode_us += ggml_time_us() - t0;
    if (first_dump) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers - 1);
      dump_if("enc.pos_add.out", g.pos_add, "enc.pos_add");
      dump_if("enc.block.0.out", g.first_block, "enc.block.0");
      dump_if(name, g.last_block, "enc.block.last");
      dump_if("enc.ln_post.out", g.output, "enc.ln_post");
    }
    const int32_t T_chunk = static_cast<int32_t>(g.output->ne[1]);
    // A multiple of merge is kept from every chunk, so a merged group never straddles two chunks
    // in the concatenated frames.
    const int64_t keep_cols = static_cast<int64_t>(keep) * merge;
    if (keep_cols > T_chunk) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: keep_cols=%lld > T_whisper=%d",
                 static_cast<long long>(keep_cols), T_chunk);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    host.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, host.data(), 0, host.size() * sizeof(float));
    frames.insert(frames.end(), host.begin(), host.begin() + static_cast<std::ptrdiff_t>(keep_cols * D));
  }
  // With n below 1 the loop never runs, T_trim is 0 and the call fails here instead of returning
  // an empty result.
  const int64_t T_trim = static_cast<int64_t>(frames.size()) / D;
  if (T_trim < 1 || T_trim % merge != 0 || T_trim > INT32_MAX) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: bad T_trim_total=%lld", static_cast<long long>(T_trim));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  TRANSCRIBE_TRY(new_graph_context(s, 16));
  const MossAdaptorGraph a = build_adaptor_graph(s.graph_ctx, m.weights, hp, static_cast<int32_t>(T_trim));
  if (a.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, a.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(a.input, frames.data(), 0, frames.size() * sizeof(float));
  const int64_t t0 = ggml_time_us();
  if (compute_graph(s, a.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: adaptor graph compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  encode_us += ggml_time_us() - t0;
  if (single) {
    dump_if("enc.merge.out", a.merged, "enc.merge");
    dump_if("enc.adaptor.out", a.output, "enc.adaptor");
  }
  T_enc = a.T_enc;
  // The read-back size follows from T_enc and hidden_size, so the adaptor's output width has to
  // equal hidden_size.
  out.resize(static_cast<size_t>(T_enc) * static_cast<size_t>(hp.hidden_size));
  ggml_backend_tensor_get(a.output, out.data(), 0, out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
