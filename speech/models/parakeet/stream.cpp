/*
 * Runs the streaming API for models with limited attention context, passing the buffered style on
 * to its own functions. Begin sizes the chunks and clears the caches; each feed recomputes mel
 * features over the retained audio, and every full chunk goes through chunk_step, which encodes it
 * against the caches, stores the new cache contents and continues the transducer decoder. Finalize
 * pushes the remaining frames through as one last chunk. Position is kept as absolute mel frames
 * consumed and samples dropped, and these two must stay consistent, because the window for the
 * next chunk is located from them.
 */
#include "speech/models/parakeet/stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/conformer.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/metadata_context.h"
#include "speech/core/session_graph.h"
#include "speech/core/stream.h"
#include "speech/core/teardown.h"
#include "speech/core/tokenizer.h"
#include "speech/models/parakeet/encoder_graph.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/run.h"
#include "speech/models/parakeet/session.h"

namespace transcribe::parakeet {
namespace {

constexpr size_t kStreamCtxBytes = 16u * 1024 * 1024;
// This is -ln(10000), the base of the sinusoidal position encoding.
constexpr float kNegLog10000 = -9.2103405f;
constexpr size_t kPosProjCtxBytes = 4u * 1024 * 1024;
constexpr int kPosProjGraphNodes = 512;

// Guards the entry points that go on to use the model's backends: a null session, a null model or
// an empty backend list counts as not ready.
bool model_ready(const transcribe_session* session) {
  if (session == nullptr || session->model == nullptr) return false;
  return !static_cast<const ParakeetModel*>(session->model)->selection.backends.empty();
}

// A negative conv_context_left means that no explicit context is set, and the convolution is then
// treated as causal. A kernel of 9 needs the 8 frames before the current one.
int32_t conv_cache_frames(const ParakeetHparams& hp) {
  return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

// Writes the attention context to use into `left` and `right`. The model's defaults go in first,
// so they stand when there is no extension or when it asks for -1. A requested right context must
// match a menu entry exactly, with no rounding to the nearest one.
transcribe_status validate_cache_aware(const ParakeetModel& model, const transcribe_stream_params* sp,
                                       int32_t& left, int32_t& right) {
  const ParakeetHparams& hp = model.hparams;
  left = hp.att_context_left;
  right = hp.att_context_right;
  const void* ext = sp != nullptr ? sp->ext : nullptr;
  const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_PARAKEET_STREAM, 24);
  if (st != TRANSCRIBE_OK || ext == nullptr) return st;
  const int32_t requested = static_cast<const transcribe_parakeet_stream_ext*>(ext)->att_context_right;
  if (requested < -1) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
        "from the model's training menu",
        requested);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (requested == -1) return TRANSCRIBE_OK;
  // The menu is a flat list of left, right pairs. With {70, 0, 70, 6} and a request of 6, the
  // match is at i = 2 and gives left 70 and right 6. If two pairs share a right context, the first
  // wins.
  const std::vector<int32_t>& menu = hp.att_context_size_choices;
  for (size_t i = 0; i + 1 < menu.size(); i += 2) {
    if (menu[i + 1] == requested) {
      left = menu[i];
      right = requested;
      return TRANSCRIBE_OK;
    }
  }
  std::string available;
  for (size_t i = 0; i + 1 < menu.size(); i += 2) available += std::to_string(menu[i + 1]) + " ";
  log_printf(TRANSCRIBE_LOG_ERROR,
             "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
             requested, available.c_str());
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

}  // namespace

// Allocates the per-layer cache tensors once; later streams on the session reuse them. The
// contents are not zeroed here, so parakeet_stream_begin must clear the buffer before the first
// chunk. The length comes from the model's default left context, not from the pair chosen for the
// stream.
transcribe_status init_caches(ParakeetSession& s, const ParakeetModel& model) {
  ParakeetStreamCaches& c = s.stream.caches;
  if (c.initialised) return TRANSCRIBE_OK;
  const ParakeetHparams& hp = model.hparams;
  const int32_t t_cache = hp.att_context_left;
  const int32_t k_conv = conv_cache_frames(hp);
  if (hp.n_layers <= 0 || hp.d_model <= 0 || t_cache <= 0 || k_conv <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
               hp.n_layers, hp.d_model, t_cache, k_conv);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Room for four descriptors per layer and a few spare. no_alloc keeps the data out of this
  // context; it goes into the backend buffer below.
  ggml_init_params params{ggml_tensor_overhead() * (4 * static_cast<size_t>(hp.n_layers) + 8), nullptr, true};
  c.ctx.reset(ggml_init(params));
  if (c.ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // A failure below leaves the caches as they were before: no context, no tensors.
  auto drop_tensors = [&c] {
    c.ctx.reset();
    c.last_channel.clear();
    c.last_time.clear();
    c.last_k.clear();
    c.last_v.clear();
  };
  char name[64];
  auto make = [&](int64_t ne0, int64_t ne1, const char* pattern, int layer) {
    ggml_tensor* t = ggml_new_tensor_2d(c.ctx.get(), GGML_TYPE_F32, ne0, ne1);
    if (t != nullptr) {
      std::snprintf(name, sizeof name, pattern, layer);
      ggml_set_name(t, name);
    }
    return t;
  };
  for (int l = 0; l < hp.n_layers; ++l) {
    // The channel, key and value caches keep one column of d_model values per frame, whereas the
    // convolution cache has time as its first dimension.
    c.last_channel.push_back(make(hp.d_model, t_cache, "stream.cache.last_channel.%d", l));
    c.last_time.push_back(make(k_conv, hp.d_model, "stream.cache.last_time.%d", l));
    c.last_k.push_back(make(hp.d_model, t_cache, "stream.cache.last_k.%d", l));
    c.last_v.push_back(make(hp.d_model, t_cache, "stream.cache.last_v.%d", l));
    if (!c.last_channel.back() || !c.last_time.back() || !c.last_k.back() || !c.last_v.back()) {
      drop_tensors();
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  // One buffer on the primary backend backs every tensor in the context, so clearing or freeing
  // that buffer covers all layers at once.
  c.buffer.reset(ggml_backend_alloc_ctx_tensors(c.ctx.get(), model.selection.primary));
  if (c.buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
    drop_tensors();
    return TRANSCRIBE_ERR_BACKEND;
  }
  c.cache_valid_frames = 0;
  c.consumed_mel_frames = 0;
  c.initialised = true;
  return TRANSCRIBE_OK;
}

namespace {

// Writes one row per relative position, counting down from keys - 1. With keys = 6, row 0 encodes
// 5, row 5 encodes 0 and row 6 encodes -1. Even columns hold the sine and odd columns the cosine
// of the same frequency.
void fill_stream_positions(std::vector<float>& out, int32_t d_model, int32_t rows, int32_t keys) {
  out.assign(static_cast<size_t>(d_model) * rows, 0.0f);
  for (int32_t i = 0; i < rows; ++i) {
    const float pos = static_cast<float>(keys - 1 - i);
    float* row = out.data() + static_cast<size_t>(i) * d_model;
    for (int32_t j = 0; j < d_model / 2; ++j) {
      const float omega = std::exp(kNegLog10000 * static_cast<float>(2 * j) / static_cast<float>(d_model));
      row[2 * j] = std::sin(pos * omega);
      row[2 * j + 1] = std::cos(pos * omega);
    }
  }
}

// Writes 0 where a new frame may attend and -infinity elsewhere, over keys made of the cache
// followed by the new frames. Attention goes by blocks of right + 1 keys: a frame sees its own
// block and left / (right + 1) blocks before it. With t_cache 4, n_new 2, valid 2, left 4 and
// right 1, blocks are 2 wide and both rows open keys 2 to 5.
void fill_stream_mask(std::vector<float>& out, int32_t t_cache, int32_t n_new, int32_t valid, int32_t left,
                      int32_t right) {
  const int32_t keys = t_cache + n_new;
  out.assign(static_cast<size_t>(keys) * n_new, -INFINITY);
  const int32_t l = right + 1;
  const int32_t c = l > 0 ? left / l : 0;
  for (int32_t r = 0; r < n_new; ++r) {
    const int32_t p = t_cache + r;
    const int32_t lo = l > 0 ? l * std::max(p / l - c, 0) : 0;
    const int32_t hi = l > 0 ? l * (p / l + 1) : keys;
    // The cache fills from its right end, so only its last `valid` columns hold real frames.
    // Starting at t_cache - valid keeps the zeroed columns of a young stream out of the attention.
    for (int32_t k = std::max(t_cache - valid, lo); k < hi && k < keys; ++k)
      out[static_cast<size_t>(r) * keys + k] = 0.0f;
  }
}

// A length of -1 equals no real table length, so chunk_step sees a mismatch and refills the memo
// on the next chunk that has a position table.
void free_pos_proj(ParakeetStreamCaches& c) {
  c.pos_proj_store.release();
  c.pos_proj.clear();
  c.pos_proj_len = -1;
}

// Projects the session's host position table of P rows through every layer's position
// weight into the caches' memo; the graphs of later chunks of the same length read it.
transcribe_status fill_pos_proj(ParakeetSession& s, const ParakeetModel& model, int32_t P) {
  const ParakeetHparams& hp = model.hparams;
  ParakeetStreamCaches& c = s.stream.caches;
  const size_t need = static_cast<size_t>(hp.d_model) * static_cast<size_t>(P);
  // The table is not computed here: chunk_step must have filled s.pos_table for the same number of
  // rows earlier in the same chunk.
  if (s.pos_table.size() < need) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
               s.pos_table.size(), hp.d_model, P);
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The old memo goes first, since its tensors have the old length. Until pos_proj_len is set at
  // the end, the memo counts as unfilled, even if an error return leaves tensors in the list.
  free_pos_proj(c);
  const int n_layers = static_cast<int>(model.weights.layers.size());
  const int64_t heads = hp.n_heads;
  const int64_t head_dim = hp.d_model / heads;
  ggml_init_params memo_params{ggml_tensor_overhead() * (static_cast<size_t>(n_layers) + 2), nullptr, true};
  c.pos_proj_store.ctx.reset(ggml_init(memo_params));
  if (c.pos_proj_store.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  char name[64];
  for (int l = 0; l < n_layers; ++l) {
    ggml_tensor* t = ggml_new_tensor_3d(c.pos_proj_store.ctx.get(), GGML_TYPE_F32, head_dim, P, heads);
    if (t == nullptr) {
      free_pos_proj(c);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    std::snprintf(name, sizeof name, "stream.pos_proj.%d", l);
    ggml_set_name(t, name);
    c.pos_proj.push_back(t);
  }
  c.pos_proj_store.buffer.reset(
      ggml_backend_alloc_ctx_tensors(c.pos_proj_store.ctx.get(), model.selection.primary));
  if (c.pos_proj_store.buffer == nullptr) {
    free_pos_proj(c);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }

  // The projection graph gets a context of its own, because s.graph_ctx still holds the chunk's
  // graph while this runs.
  const ggml_context_ptr graph_ctx = metadata_context(kPosProjCtxBytes);
  ggml_context* ctx = graph_ctx.get();
  if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPosProjGraphNodes, false);
  ggml_tensor* table = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, P);
  ggml_set_name(table, "pos_proj.pos_emb.in");
  ggml_set_input(table);
  for (int l = 0; l < n_layers; ++l) {
    ggml_tensor* proj = ggml_mul_mat(ctx, model.weights.layers[static_cast<size_t>(l)].block.pos_w, table);
    // Splits each projected row into heads and brings the result to head_dim x P x heads, the
    // shape of the memo tensor. ggml_permute only changes the strides, so ggml_cont is needed to
    // lay the values out in that order.
    proj = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, proj, head_dim, heads, P), 0, 2, 1, 3));
    // Copying into the memo tensor moves the result out of scheduler memory, which the next
    // allocate_graph call reuses.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, proj, c.pos_proj[static_cast<size_t>(l)]));
  }
  transcribe_status st = TRANSCRIBE_ERR_BACKEND;
  // This resets the session's scheduler and with it the chunk graph's allocation, so the chunk's
  // outputs must already have been read and its caches copied.
  if (allocate_graph(s, graph)) {
    ggml_backend_tensor_set(table, s.pos_table.data(), 0, ggml_nbytes(table));
    if (compute_graph(s, graph) == GGML_STATUS_SUCCESS) {
      c.pos_proj_len = P;
      st = TRANSCRIBE_OK;
    }
  }
  return st;
}

// The layers whose caches a chunk dumps: the first, the middle and the last, each once.
std::vector<int> dumped_cache_layers(int n_layers) {
  // The list is ascending, so equal entries are neighbours and std::unique removes them all. One
  // layer gives {0, 0, 0} and then {0}; two give {0, 1, 1} and then {0, 1}.
  std::vector<int> layers = {0, n_layers / 2, n_layers - 1};
  layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
  return layers;
}

void dump_chunk_tensor(const char* pattern, int32_t chunk, int layer, const ggml_tensor* t,
                       const char* stage) {
  // A tensor that the graph did not create or allocate has no data to read, so it is skipped
  // instead of dumped.
  if (t == nullptr || t->buffer == nullptr) return;
  char name[96];
  std::snprintf(name, sizeof name, pattern, chunk, layer);
  dump_tensor(name, t, stage);
}

}  // namespace

// Encodes and decodes one chunk. `window` holds W band-major mel frames of which the last C are
// new; `drop` is handed to the graph builder to discard the pre-encoded frames that stem from the
// repeated context. The cache contents, valid count, frame offset and consumed frames advance at
// different points, so an error part way leaves the stream between two chunks. The optional masks
// feed the speaker kernels.
transcribe_status chunk_step(ParakeetSession& s, const ParakeetModel& model, const std::vector<float>& window,
                             int32_t W, int32_t drop, int32_t C, const float* spk_mask, const float* bg_mask,
                             int32_t mask_len) {
  const ParakeetHparams& hp = model.hparams;
  ParakeetStreamCaches& c = s.stream.caches;
  if (!recreate_compute_ctx(s, kStreamCtxBytes)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const bool dumping = debug_dump_enabled();
  char name[96];
  if (dumping) {
    std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", c.chunk_index);
    const int64_t shape[2] = {hp.num_mels, W};
    dump_host_f32(name, window.data(), static_cast<int64_t>(window.size()), shape, 2, "streaming.mel_in");
    for (int l : dumped_cache_layers(hp.n_layers)) {
      dump_chunk_tensor("stream.chunk.%d.cache_lc_in_%d", c.chunk_index, l, c.last_channel[l],
                        "streaming.cache_in");
      dump_chunk_tensor("stream.chunk.%d.cache_lt_in_%d", c.chunk_index, l, c.last_time[l],
                        "streaming.cache_in");
    }
  }
  // The cache tensors enter the graph as its inputs. After the build, the *_out lists of `io` name
  // the graph tensors that will hold the next contents.
  StreamCacheIO io;
  io.channel_in = c.last_channel;
  io.time_in = c.last_time;
  io.k_in = c.last_k;
  io.v_in = c.last_v;
  io.pos_proj = c.pos_proj;
  io.pos_proj_len = c.pos_proj_len;
  ParakeetEncoderGraph g = build_parakeet_stream_encoder_graph(
      s.graph_ctx, model.weights, hp, W, drop, io, kv_type_for_flash_setting(s.flash_attn),
      model.backend_name.c_str(), spk_mask != nullptr);
  if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, model)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet stream: sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The check runs before allocation, so a graph that does not fit is reported as out of memory
  // before buffers are assigned to it.
  if (!s.stream.fitted.fits(s.sched, g.graph, "parakeet stream")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet stream: alloc_graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_tensor_set(g.mel, window.data(), 0, ggml_nbytes(g.mel));
  if (spk_mask != nullptr && bg_mask != nullptr && g.spk_mask != nullptr && g.bg_mask != nullptr) {
    const int64_t frames = ggml_nelements(g.spk_mask);
    // Frames beyond the given mask count as the target speaker talking with no background. With 5
    // frames and mask_len 3, the speaker mask is the three given values followed by 1, 1. A
    // negative mask_len counts as 0.
    std::vector<float> spk(static_cast<size_t>(frames), 1.0f), bg(static_cast<size_t>(frames), 0.0f);
    const int64_t given = std::min<int64_t>(std::max(mask_len, 0), frames);
    std::copy_n(spk_mask, given, spk.begin());
    std::copy_n(bg_mask, given, bg.begin());
    ggml_backend_tensor_set(g.spk_mask, spk.data(), 0, ggml_nbytes(g.spk_mask));
    ggml_backend_tensor_set(g.bg_mask, bg.data(), 0, ggml_nbytes(g.bg_mask));
  }
  // Both sizes are read from tensors: the cache length from the first layer, and the number of
  // encoder frames this chunk yields from the mask the builder made.
  const int32_t t_cache = static_cast<int32_t>(c.last_channel[0]->ne[1]);
  const int32_t n_new = static_cast<int32_t>(g.chunk_mask->ne[1]);
  if (g.pos_emb != nullptr) {
    // The table stays in s.pos_table after the upload, and fill_pos_proj reads it again further
    // down.
    fill_stream_positions(s.pos_table, hp.d_model, static_cast<int32_t>(g.pos_emb->ne[1]), t_cache + n_new);
    ggml_backend_tensor_set(g.pos_emb, s.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
  }
  fill_stream_mask(s.mask, t_cache, n_new, c.cache_valid_frames, c.left, c.right);
  ggml_backend_tensor_set(g.chunk_mask, s.mask.data(), 0, ggml_nbytes(g.chunk_mask));
  if (g.prompt_one_hot != nullptr) {
    // The language comes from the parameters stored at begin. It is looked up when a chunk is
    // computed, so an unknown language surfaces on the first chunk and not when a cache-aware
    // stream begins.
    const char* language = s.stream.run_params.language;
    const int32_t p = prompt_id_for_language(hp, language);
    if (p < 0) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary",
                 language != nullptr ? "\"" : "", language != nullptr ? language : "<null>",
                 language != nullptr ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    const int32_t width = static_cast<int32_t>(g.prompt_one_hot->ne[0]);
    if (!build_prompt_one_hot(one_hot, width, n_new, 1, {p})) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet stream: prompt_id %d out of range [0, %d)", p, width);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.prompt_one_hot, one_hot.data(), 0, ggml_nbytes(g.prompt_one_hot));
  }
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The output is copied to the host right away, because later work on the scheduler may overwrite
  // it and the decoder reads host memory.
  s.enc_host.resize(static_cast<size_t>(n_new) * hp.d_model);
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (dumping) {
    std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", c.chunk_index);
    const int64_t shape[2] = {n_new, hp.d_model};
    // A single frame is dumped as a one-dimensional array: shape + 1 skips the frame count and
    // leaves d_model.
    const bool one_frame = n_new == 1;
    dump_host_f32(name, s.enc_host.data(), static_cast<int64_t>(s.enc_host.size()),
                  one_frame ? shape + 1 : shape, one_frame ? 1 : 2, "streaming.enc_out");
    for (int l : dumped_cache_layers(hp.n_layers)) {
      dump_chunk_tensor("stream.chunk.%d.cache_lc_out_%d", c.chunk_index, l, io.channel_out[l],
                        "streaming.cache_out");
      dump_chunk_tensor("stream.chunk.%d.cache_lt_out_%d", c.chunk_index, l, io.time_out[l],
                        "streaming.cache_out");
    }
  }

  // Stores the new cache contents for the next chunk. This has to wait until the compute is done,
  // because the graph reads the same cache tensors as inputs. A layer that outputs keys and values
  // updates last_k and last_v; otherwise its channel output goes to last_channel.
  for (int l = 0; l < hp.n_layers; ++l) {
    const bool kv = io.k_out[l] != nullptr;
    ggml_tensor* outs[3] = {kv ? io.k_out[l] : io.channel_out[l], kv ? io.v_out[l] : nullptr, io.time_out[l]};
    ggml_tensor* dsts[3] = {kv ? c.last_k[l] : c.last_channel[l], kv ? c.last_v[l] : nullptr, c.last_time[l]};
    for (int i = 0; i < 3; ++i) {
      if (dsts[i] == nullptr) continue;
      // A symmetric convolution has no time cache: nothing in the graph writes it.
      if (i == 2 && conv_padding_is_symmetric(hp.conv_context_left, hp.conv_context_right)) continue;
      // Going on without one of these outputs would leave a stale cache for the next chunk, so the
      // stream fails here.
      if (outs[i] == nullptr || outs[i]->buffer == nullptr) {
        log_printf(TRANSCRIBE_LOG_ERROR,
                   "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                   l, c.right);
        return TRANSCRIBE_ERR_BACKEND;
      }
      ggml_backend_tensor_copy(outs[i], dsts[i]);
    }
  }
  // The valid count grows with each chunk until the cache is full. With t_cache 70 and 7 new
  // frames per chunk it reaches 70 after ten chunks and stays there.
  c.cache_valid_frames = std::min(c.cache_valid_frames + n_new, t_cache);
  // The memo is refilled when the table length changes, for example on the second chunk if the
  // first had another size. A failed fill costs only speed, so it is logged and the chunk goes on.
  if (g.pos_emb != nullptr && g.pos_emb->ne[1] != c.pos_proj_len) {
    // The computed graph's tensors are read out above: the fill may reuse the scheduler.
    const transcribe_status fill = fill_pos_proj(s, model, static_cast<int32_t>(g.pos_emb->ne[1]));
    if (fill != TRANSCRIBE_OK)
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                 transcribe_status_string(fill));
  }
  if (dumping) {
    std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", c.chunk_index);
    const float valid = static_cast<float>(c.cache_valid_frames);
    const int64_t shape[1] = {1};
    dump_host_f32(name, &valid, 1, shape, 1, "streaming.channel_len");
  }
  // Advanced only after the last dump, so that all dumps of a chunk carry the same number.
  c.chunk_index += 1;
  const int64_t start = ggml_time_us();
  // The LSTM state, last token and frame offset live in s.stream and carry over from chunk to
  // chunk. This lets a word that spans a chunk border decode as in one pass.
  const transcribe_status st =
      decode_rnnt_stream(model.decoder, s.enc_host.data(), n_new, hp.d_model, s.stream.decoder,
                         s.stream.last_token, s.stream.frame_offset, s.n_threads, s.emissions, &s);
  s.decode_us += ggml_time_us() - start;
  if (st != TRANSCRIBE_OK) return st;
  // Keeps emission frames absolute over the stream: with chunks of 7 frames the offsets are 0, 7,
  // 14. It moves only after the decode, which needs the offset of the current chunk.
  s.stream.frame_offset += n_new;
  c.consumed_mel_frames += C;
  return TRANSCRIBE_OK;
}

namespace {

// The window of W frames ending `C` frames after the consumed ones: W - C frames of
// pre-encode cache before them, zeros before the first frame of the stream.
std::vector<float> mel_window(const std::vector<float>& mel, int n_frames, int n_mels, int64_t first_frame,
                              int64_t consumed, int32_t W, int32_t C) {
  std::vector<float> out(static_cast<size_t>(n_mels) * W, 0.0f);
  for (int32_t col = 0; col < W; ++col) {
    // With 100 frames consumed, W = 25 and C = 16, column 0 is frame 91 and column 24 is frame
    // 115. The first 9 columns repeat consumed frames as context for the subsampling.
    const int64_t absolute = consumed - (W - C) + col;
    const int64_t rel = absolute - first_frame;
    // Skipped columns keep the zeros of the initial fill, both before the stream's start and
    // outside the retained frames.
    if (absolute < 0 || rel < 0 || rel >= n_frames) continue;
    // Both buffers are band-major but have different strides: n_frames per band in the source and
    // W in the window.
    for (int b = 0; b < n_mels; ++b)
      out[static_cast<size_t>(b) * W + col] = mel[static_cast<size_t>(b) * n_frames + rel];
  }
  return out;
}

// Computes features over the retained samples, runs as many full chunks as they allow, rebuilds
// the results if tokens came out and then trims audio that no later window needs. One call may run
// no chunk or several, depending on how much audio was fed.
transcribe_status cache_aware_feed(ParakeetSession& s, const ParakeetModel& model,
                                   transcribe_stream_update* update, size_t emissions_before) {
  const ParakeetHparams& hp = model.hparams;
  ParakeetStreamCaches& c = s.stream.caches;
  int64_t start = ggml_time_us();
  int n_mels = 0, n_frames = 0;
  transcribe_status st = model.frontend->compute(s.stream.samples.data(), s.stream.samples.size(), s.mel,
                                                 n_mels, n_frames, s.n_threads);
  // The frontend's invalid-argument status is taken to mean too little audio so far. The samples
  // stay buffered and the call succeeds without a change in the results.
  if (st == TRANSCRIBE_ERR_INVALID_ARGUMENT) {
    stream_report_progress(s, update, false);
    return TRANSCRIBE_OK;
  }
  if (st != TRANSCRIBE_OK) return st;
  s.frontend_us += ggml_time_us() - start;
  // The absolute index of the first frame in s.mel. The division is exact because samples are
  // dropped in whole hops.
  const int64_t first_frame = c.dropped_samples / hp.hop_length;
  // Half an FFT window rounded up to whole frames. With hop 160 and n_fft 512 this is 415 / 160 =
  // 2. The newest frames are held back because their windows reach past the audio received so far.
  const int64_t lookahead = (hp.hop_length + hp.n_fft / 2 - 1) / hp.hop_length;
  while (true) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t C = c.first_chunk ? c.first_chunk_frames : c.chunk_frames;
    const int32_t W = c.first_chunk ? c.first_window_frames : c.window_frames;
    const int32_t D = c.first_chunk ? c.first_drop : c.drop;
    // Counts the frames not yet consumed. The loop ends because chunk_step adds C to
    // consumed_mel_frames on every success.
    if (first_frame + n_frames - c.consumed_mel_frames < C + lookahead) break;
    const std::vector<float> window =
        mel_window(s.mel, n_frames, n_mels, first_frame, c.consumed_mel_frames, W, C);
    // C, W and D were read before this, so the current chunk still runs with the first chunk's
    // sizes and the next one takes the regular ones.
    c.first_chunk = false;
    start = ggml_time_us();
    st = chunk_step(s, model, window, W, D, C);
    s.encode_us += ggml_time_us() - start;
    if (st != TRANSCRIBE_OK) return st;
  }
  const bool grew = s.emissions.size() > emissions_before;
  if (grew) {
    rebuild_stream_results(s, model, -1);
    // All tokens are reported as stable, since decoding only continues from them. The rebuild
    // leaves the word and segment lists empty, hence the zero counts.
    s.stable_tokens = static_cast<int32_t>(s.tokens.size());
    s.stable_words = 0;
    s.stable_segments = 0;
    s.revision += 1;
  }
  // The first sample that the next window still needs: its repeated context frames and half an FFT
  // window before them. With hop 160, n_fft 512, 100 frames consumed and 9 context frames this is
  // 160 * 91 - 256 = 14304.
  const int64_t keep_from =
      static_cast<int64_t>(hp.hop_length) * (c.consumed_mel_frames - (c.window_frames - c.chunk_frames)) -
      hp.n_fft / 2;
  if (keep_from > c.dropped_samples) {
    // Rounded down to whole hops, so that first_frame stays exact and the frame grid does not
    // shift. From 14304 with nothing dropped yet, 89 hops or 14240 samples go.
    const int64_t remove = (keep_from - c.dropped_samples) / hp.hop_length * hp.hop_length;
    if (remove >= 1 && remove <= static_cast<int64_t>(s.stream.samples.size())) {
      s.stream.samples.erase(s.stream.samples.begin(), s.stream.samples.begin() + remove);
      c.dropped_samples += remove;
    }
  }
  // Counts consumed frames, not samples fed: 100 frames of hop 160 at 16000 Hz are one second.
  s.audio_processed_us = c.consumed_mel_frames * 1000000 * hp.hop_length / hp.sample_rate;
  stream_report_progress(s, update, grew);
  return TRANSCRIBE_OK;
}

// Runs what is left as one chunk of irregular size. No lookahead is held back, since no more audio
// will come. No samples, too few for the frontend or no unconsumed frames all end it successfully
// without a chunk.
transcribe_status cache_aware_finalize(ParakeetSession& s, const ParakeetModel& model) {
  const ParakeetHparams& hp = model.hparams;
  ParakeetStreamCaches& c = s.stream.caches;
  if (s.stream.samples.empty()) return TRANSCRIBE_OK;
  int n_mels = 0, n_frames = 0;
  const int64_t start = ggml_time_us();
  const transcribe_status st = model.frontend->compute(s.stream.samples.data(), s.stream.samples.size(),
                                                       s.mel, n_mels, n_frames, s.n_threads);
  if (st == TRANSCRIBE_ERR_INVALID_ARGUMENT) return TRANSCRIBE_OK;
  if (st != TRANSCRIBE_OK) return st;
  s.frontend_us += ggml_time_us() - start;
  const int64_t first_frame = c.dropped_samples / hp.hop_length;
  // The frames not yet consumed, including those that the feed held back as lookahead.
  const int64_t w = first_frame + n_frames - c.consumed_mel_frames;
  if (w <= 0) return TRANSCRIBE_OK;
  // Only the new part of the window varies; the context in front keeps its usual width, which
  // parakeet_stream_begin makes zero for a first chunk. With a window of 25, a chunk of 16 and 11
  // frames left, the last window has 9 + 11 = 20 columns.
  const int32_t cache_cols =
      c.first_chunk ? c.first_window_frames - c.first_chunk_frames : c.window_frames - c.chunk_frames;
  const int32_t drop = c.first_chunk ? c.first_drop : c.drop;
  const int32_t C = static_cast<int32_t>(w);
  const std::vector<float> window =
      mel_window(s.mel, n_frames, n_mels, first_frame, c.consumed_mel_frames, cache_cols + C, C);
  c.first_chunk = false;
  const int64_t encode_start = ggml_time_us();
  const transcribe_status chunk = chunk_step(s, model, window, cache_cols + C, drop, C);
  s.encode_us += ggml_time_us() - encode_start;
  return chunk;
}

}  // namespace

ParakeetStreamCaches::~ParakeetStreamCaches() {
  // Also clears the tensor pointers of the memo, which point into the context being released.
  free_pos_proj(*this);
  buffer.reset();  // before the context that describes it
  ctx.reset();
}

// Exchanges the tensor lists together with the context and buffer that own them, so pointers stay
// valid on both sides. A field added to the struct must be added here too, or the two objects
// would trade only part of their state.
void ParakeetStreamCaches::swap(ParakeetStreamCaches& o) noexcept {
  std::swap(ctx, o.ctx);
  std::swap(buffer, o.buffer);
  last_channel.swap(o.last_channel);
  last_time.swap(o.last_time);
  last_k.swap(o.last_k);
  last_v.swap(o.last_v);
  std::swap(cache_valid_frames, o.cache_valid_frames);
  std::swap(consumed_mel_frames, o.consumed_mel_frames);
  std::swap(dropped_samples, o.dropped_samples);
  std::swap(left, o.left);
  std::swap(right, o.right);
  std::swap(first_chunk_frames, o.first_chunk_frames);
  std::swap(chunk_frames, o.chunk_frames);
  std::swap(first_window_frames, o.first_window_frames);
  std::swap(window_frames, o.window_frames);
  std::swap(first_drop, o.first_drop);
  std::swap(drop, o.drop);
  std::swap(first_chunk, o.first_chunk);
  std::swap(chunk_index, o.chunk_index);
  std::swap(pos_proj_store, o.pos_proj_store);
  pos_proj.swap(o.pos_proj);
  std::swap(pos_proj_len, o.pos_proj_len);
  std::swap(initialised, o.initialised);
}

// Puts the decoder at the start of a stream: LSTM state sized for the model, frame numbers from 0,
// and -1 as the last token because none has been emitted yet.
void reset_stream_decoder(ParakeetSession& s, const ParakeetModel& model) {
  resize_lstm_state(s.stream.decoder, model.decoder.n_layers, model.decoder.pred_hidden);
  s.stream.last_token = -1;
  s.stream.frame_offset = 0;
  s.stream.first_step = true;
}

// Rebuilds the session's results from all emissions of the stream, not only the new ones, so
// repeated calls do not duplicate tokens. A negative clamp_ms leaves the times alone; otherwise no
// token ends after it.
void rebuild_stream_results(ParakeetSession& s, const ParakeetModel& model, int64_t clamp_ms) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  // With no emissions the result is marked invalid, and parakeet_stream_finalize uses that flag to
  // report whether there is text.
  if (s.emissions.empty()) {
    s.valid = false;
    s.timestamp_kind = 0;
    return;
  }
  const bool keep_special = (s.stream.run_params.keep_special_tokens & 1) != 0;
  const double frame_ms = model.frame_ms();
  std::vector<int32_t> all, kept;
  for (const DecoderEmission& e : s.emissions) {
    all.push_back(e.token);
    // A locale tag is left out of the tokens and the text but remains in raw_text, because `all`
    // was filled before this test.
    if (!keep_special && is_locale_tag_token(model.tokenizer, e.token)) continue;
    kept.push_back(e.token);
    TokenResult t;
    t.id = e.token;
    t.text = model.tokenizer.decode(&e.token, 1);
    t.p = e.confidence;
    t.t0_ms = frame_to_ms(frame_ms, e.frame);
    // The end is the start frame plus the duration. At 80 ms per frame, frame 10 with duration 2
    // covers 800 to 960 ms.
    t.t1_ms = frame_to_ms(frame_ms, static_cast<int64_t>(e.frame) + e.duration);
    if (clamp_ms >= 0) {
      // The end is clamped first and the start then limited to it, so a token never starts after
      // its end. With a clamp of 700, the token from 800 to 960 becomes 700 to 700.
      t.t1_ms = std::min(t.t1_ms, clamp_ms);
      t.t0_ms = std::min(t.t0_ms, t.t1_ms);
    }
    t.extra[0] = 0;
    t.extra[1] = -1;
    s.tokens.push_back(std::move(t));
  }
  s.text = collapse_spaces(model.tokenizer.decode(kept.data(), static_cast<int32_t>(kept.size())));
  s.raw_text = model.tokenizer.decode(all.data(), static_cast<int32_t>(all.size()));
  s.valid = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

// Each streaming style accepts exactly one extension kind: the cache-aware style its stream
// extension, the style with right context the buffered one. Any other style accepts neither.
bool parakeet_ext_check(const transcribe_model* model, int32_t kind, uint32_t fourcc) {
  if (model == nullptr || kind != TRANSCRIBE_EXT_STREAM) return false;
  const AttContextStyle style = static_cast<const ParakeetModel*>(model)->hparams.att_context_style;
  return (style == AttContextStyle::chunked_limited && fourcc == TRANSCRIBE_EXT_PARAKEET_STREAM) ||
         (style == AttContextStyle::chunked_limited_with_rc && fourcc == TRANSCRIBE_EXT_PARAKEET_BUFFERED);
}

transcribe_status parakeet_stream_validate(transcribe_session* session,
                                           const transcribe_run_params* /*run_params*/,
                                           const transcribe_stream_params* stream_params) {
  if (!model_ready(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& model = *static_cast<const ParakeetModel*>(session->model);
  // The resolved contexts are thrown away. Validation runs the same parameter checks as begin
  // without changing the session.
  int32_t a = 0, b = 0, c = 0;
  switch (model.hparams.att_context_style) {
    case AttContextStyle::chunked_limited:
      return validate_cache_aware(model, stream_params, a, b);
    case AttContextStyle::chunked_limited_with_rc:
      return buffered_validate(model, stream_params, a, b, c);
    default:
      return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
}

// Clears what the previous stream left, then either hands over to the buffered path or sets up the
// caches and chunk sizes. The sizes are fixed here for the whole stream; feed and finalize only
// read them.
transcribe_status parakeet_stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                                        const transcribe_stream_params* stream_params) {
  if (!model_ready(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<ParakeetSession*>(session);
  const auto& model = *static_cast<const ParakeetModel*>(session->model);
  const ParakeetHparams& hp = model.hparams;
  debug_dump_init();
  if (hp.att_context_style == AttContextStyle::regular) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  s.stream.fed = 0;
  s.stream.samples.clear();
  s.stream.fitted.clear();
  s.emissions.clear();
  if (run_params != nullptr) s.stream.run_params = *run_params;
  if (run_params != nullptr && run_params->diarize == TRANSCRIBE_TOGGLE_ON && model.diarizer != nullptr &&
      hp.att_context_style == AttContextStyle::chunked_limited)
    log_printf(TRANSCRIBE_LOG_WARN,
               "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
               "single-speaker (use transcribe_run for multitalker)");
  if (hp.att_context_style == AttContextStyle::chunked_limited_with_rc)
    return buffered_begin(s, model, stream_params);
  s.stream.buffered = false;
  int32_t left = 0, right = 0;
  transcribe_status st = validate_cache_aware(model, stream_params, left, right);
  if (st != TRANSCRIBE_OK) return st;
  // A model without right context has no chunks to stream in.
  if (right < 0 || left < 0) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  // Allocates on the first stream only, so the clear below is what removes an earlier stream's
  // cached frames.
  st = init_caches(s, model);
  if (st != TRANSCRIBE_OK) return st;
  ParakeetStreamCaches& c = s.stream.caches;
  ggml_backend_buffer_clear(c.buffer.get(), 0);
  c.cache_valid_frames = 0;
  c.consumed_mel_frames = 0;
  c.dropped_samples = 0;
  // Has to accompany the cleared caches, since decoder state from another utterance would bias the
  // first tokens.
  reset_stream_decoder(s, model);
  const int32_t S = hp.subsampling_factor;
  // Fallbacks for models that give no sizes. With a subsampling factor of 8, the context is 9 mel
  // frames and the drop is (9 - 1) / 8 + 1 = 2 encoder frames.
  const int32_t pre_cache = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : S + 1;
  const int32_t drop =
      hp.drop_extra_pre_encoded >= 1 ? hp.drop_extra_pre_encoded : (pre_cache - 1) / std::max(S, 1) + 1;
  const int32_t first = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : S;
  c.left = left;
  c.right = right;
  // The first window equals the first chunk, as there is no earlier audio to repeat, and hence
  // nothing to drop. With S = 8, first = 8 and right = 6, both are 56 frames; the regular window
  // is 56 + 9 = 65.
  c.first_chunk_frames = c.first_window_frames = first + S * right;
  c.first_drop = 0;
  c.chunk_frames = S * (1 + right);
  c.window_frames = c.chunk_frames + pre_cache;
  c.drop = drop;
  c.first_chunk = true;
  c.chunk_index = 0;
  return TRANSCRIBE_OK;
}

// Appends the audio and then processes whatever chunks have become complete. An abort is checked
// before the append, so samples refused that way are not buffered or counted.
transcribe_status parakeet_stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                                       transcribe_stream_update* update) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<ParakeetSession*>(session);
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  s.stream.samples.insert(s.stream.samples.end(), samples, samples + n_samples);
  s.stream.fed += n_samples;
  // Input is counted at 16 kHz: 8000 samples are 500000 microseconds.
  s.audio_fed_us = s.stream.fed * 1000000 / 16000;
  if (!model_ready(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& model = *static_cast<const ParakeetModel*>(session->model);
  if (!model.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Taken before decoding, so that the callee can tell whether this call added tokens.
  const size_t before = s.emissions.size();
  if (s.stream.buffered) return buffered_feed(s, model, update, before);
  return cache_aware_feed(s, model, update, before);
}

transcribe_status parakeet_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  if (!model_ready(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<ParakeetSession*>(session);
  const auto& model = *static_cast<const ParakeetModel*>(session->model);
  if (!model.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.stream.buffered) return buffered_finalize(s, model, update);
  const size_t before = s.emissions.size();
  const transcribe_status st = cache_aware_finalize(s, model);
  if (st != TRANSCRIBE_OK) return st;
  // The rebuild also runs when no valid result exists yet, which empties the result lists if
  // nothing was ever emitted.
  if (s.emissions.size() > before || !s.valid) rebuild_stream_results(s, model, -1);
  // Comes after the rebuild, so that the tokens of the last chunk are committed as well.
  stream_commit_all(s);
  s.revision += 1;
  stream_report_progress(s, update, s.valid);
  return TRANSCRIBE_OK;
}

// Drops only the buffered audio and its count. Caches stay allocated for the next stream, and
// parakeet_stream_begin resets the decoder, the emissions and the frame counters.
void parakeet_stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  auto& s = *static_cast<ParakeetSession*>(session);
  s.stream.samples.clear();
  s.stream.fed = 0;
}

}  // namespace transcribe::parakeet
