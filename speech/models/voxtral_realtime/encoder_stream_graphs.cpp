// The streaming halves of the causal encoder: the convolutions over a chunk of new mel
// frames with the frames before it carried in two small caches, and the layers over a
// chunk of new encoder frames attending through a per-layer key/value cache. With empty
// caches at the start of a stream they compute exactly what the whole-clip graph does.
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"
#include "speech/models/voxtral_realtime/encoder_blocks.h"
#include "speech/models/voxtral_realtime/graphs.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/session.h"

namespace transcribe::voxtral_realtime {
namespace {

// Runs the encoder piece by piece: one graph turns new mel frames into encoder frames, a second
// takes those through the layers and the projector, and compact_encoder_kv makes room in the cache
// on the host side. Keys and values of earlier chunks stay in the cache, so only new frames are
// computed. The caller owns the state between runs: it feeds both convolution caches back in,
// advances positions and write slot, and compacts before write_slot + n_new would pass the cache's
// capacity.
constexpr int kEmbedderGraphNodes = 2048;
constexpr int kChunkGraphNodes = 8192;

}  // namespace

// The caches stand where conv_front pads zeros, so a stream starts with both set to zero. The
// graph puts out the next conv1 cache, but the next conv0 cache is simply the last two mel frames
// of this chunk, which the caller keeps.
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t n_new) {
  EmbedderChunkGraph g;
  // An even count keeps the stride of 2 in step across chunks: 8 new frames plus 1 cached give
  // exactly 4 outputs, and the next chunk starts where this one ended. At least 2 frames also
  // means the next conv0 cache lies wholly within this chunk.
  if (ctx == nullptr || n_new < 2 || n_new % 2 != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new);
    return g;
  }
  const int64_t M = hp.num_mel_bins, D = hp.enc_d_model;
  g.mel = named_input(ctx, GGML_TYPE_F32, M, n_new, 1, 1, "enc.mel.chunk.in");
  g.conv0_cache = named_input(ctx, GGML_TYPE_F32, M, 2, 1, 1, "enc.conv0.cache");
  g.conv1_cache = named_input(ctx, GGML_TYPE_F32, D, 1, 1, 1, "enc.conv1.cache");

  ggml_tensor* x = ggml_concat(ctx, g.conv0_cache, g.mel, 1);  // [M, 2 + n_new]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                  // [2 + n_new, M]
  x = enc::conv_gelu(ctx, x, w.conv0_w, w.conv0_b, 1);         // [n_new, D, 1]
  x = ggml_reshape_2d(ctx, x, n_new, D);
  // Time is the first axis here, so the last frame is one element from each of the D rows, offset
  // by n_new - 1 elements. It is taken after the GELU, as that is what the second convolution
  // reads.
  ggml_tensor* last = ggml_view_2d(ctx, x, 1, D, x->nb[1], static_cast<size_t>(n_new - 1) * x->nb[0]);
  ggml_tensor* next = ggml_cont(ctx, ggml_transpose(ctx, last));  // [D, 1]
  g.conv1_next = tensor_set_name(next, "enc.conv1.cache.next");
  ggml_tensor* before = ggml_cont(ctx, ggml_transpose(ctx, g.conv1_cache));  // [1, D]
  ggml_tensor* y = ggml_concat(ctx, before, x, 0);                           // [1 + n_new, D]
  y = enc::conv_gelu(ctx, y, w.conv1_w, w.conv1_b, 2);                       // [n_new / 2, D, 1]
  g.output = tensor_set_name(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], D))),
                             "enc.embedder.chunk.out");

  g.graph = new_graph(ctx, kEmbedderGraphNodes, "embedder chunk");
  if (g.graph == nullptr) return EmbedderChunkGraph{};
  // conv1_next does not feed the output, so it would be missing from the graph if it were not
  // expanded itself.
  expand_outputs(g.graph, {g.output, g.conv1_next});
  return g;
}

// New rows go to [write_slot, write_slot + n_new) and attention reads [read_start, read_start +
// read_len). For the new frames to attend to themselves, the read range has to cover the written
// one. Column i of the mask stands for cache row read_start + i.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& kv, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool use_flash) {
  EncoderChunkGraph g;
  const int64_t cap = kv.n_ctx;
  // The sums are formed in 64 bits, so large slot numbers cannot wrap around and pass the capacity
  // test.
  const bool valid = ctx != nullptr && n_new >= 1 && read_len >= 1 && write_slot >= 0 && read_start >= 0 &&
                     n_new % hp.downsample_factor == 0 && kv.k != nullptr && kv.v != nullptr &&
                     cap >= static_cast<int64_t>(read_start) + read_len &&
                     cap >= static_cast<int64_t>(write_slot) + n_new;
  if (!valid) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d "
               "n_ctx=%d)",
               n_new, write_slot, read_start, read_len, static_cast<int>(cap));
    return g;
  }
  ggml_cgraph* graph = new_graph(ctx, kChunkGraphNodes, "enc-chunk");
  if (graph == nullptr) return g;
  const int64_t D = hp.enc_d_model, hd = hp.enc_head_dim, nh = hp.enc_n_heads, A = hd * nh;
  const size_t es = ggml_element_size(kv.k);
  g.embed_in = named_input(ctx, GGML_TYPE_F32, D, n_new, 1, 1, "enc.chunk.embed_in");
  // These are positions in the stream, not cache slots: cached keys keep their rotation, so
  // counting must go on after a compaction has moved the rows.
  g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new);
  tensor_set_name(g.positions, "enc.chunk.positions");
  ggml_set_input(g.positions);
  g.mask = named_input(ctx, GGML_TYPE_F16, read_len, n_new, 1, 1, "enc.chunk.mask");

  ggml_tensor* x = ggml_reshape_3d(ctx, g.embed_in, D, n_new, 1);
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    const EncoderLayer& layer = w.enc_layers[l];
    const enc::Projected p = enc::project_qkv(ctx, x, layer, hp, g.positions);
    // Each layer owns `cap` consecutive rows of A values: with cap = 1000, slot 10 of layer 2 is
    // row 2010.
    const size_t layer_base = static_cast<size_t>(l) * static_cast<size_t>(cap);
    // The new rows go in first, so that the reads below see them.
    ggml_tensor* k_dst = ggml_view_2d(ctx, kv.k, A, n_new, A * es, (layer_base + write_slot) * A * es);
    ggml_tensor* v_dst = ggml_view_2d(ctx, kv.v, A, n_new, A * es, (layer_base + write_slot) * A * es);
    // The read views depend on the cache tensor and not on these copies, so only the order in
    // which nodes enter the graph puts the writes first.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_reshape_2d(ctx, p.k, A, n_new), k_dst));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_reshape_2d(ctx, p.v, A, n_new), v_dst));
    const size_t read_offset = (layer_base + read_start) * A * es;
    // One row holds all heads of a frame side by side, so a step in time is A elements and a step
    // to the next head is hd. The view thus swaps the axes without a copy.
    ggml_tensor* k =
        ggml_view_4d(ctx, kv.k, hd, read_len, nh, 1, A * es, hd * es, A * es * read_len, read_offset);
    ggml_tensor* v =
        ggml_view_4d(ctx, kv.v, hd, read_len, nh, 1, A * es, hd * es, A * es * read_len, read_offset);
    x = enc::finish_layer(ctx, x, enc::attend(ctx, p.q, k, v, g.mask, hp, use_flash), layer, hp);
  }
  g.enc_out = tensor_set_name(enc::final_norm(ctx, x, w, hp), "enc.chunk.enc_out");
  const int64_t n_audio = n_new / hp.downsample_factor;
  g.output = ggml_reshape_2d(ctx, enc::project(ctx, g.enc_out, w, hp, n_audio), hp.hidden_size, n_audio);
  tensor_set_name(g.output, "enc.chunk.proj_out");
  expand_outputs(graph, {g.output});
  ggml_build_forward_expand(graph, g.enc_out);
  g.graph = graph;
  return g;
}

// Moves the last `keep` rows before write_slot to the front of each layer. With keep = 750 and
// write_slot = 1000, rows 250 to 999 become 0 to 749. The session's counters are not touched, so
// the caller must continue writing at slot `keep`.
void compact_encoder_kv(Session& session, const Model& model, int32_t keep, int32_t write_slot) {
  const causal_lm::KvCache& kv = session.enc_kv;
  if (keep < 1 || kv.k == nullptr || write_slot < keep) return;
  const HParams& hp = model.hparams;
  const size_t A = static_cast<size_t>(hp.enc_n_heads) * static_cast<size_t>(hp.enc_head_dim);
  const size_t es = ggml_element_size(kv.k);
  const size_t bytes = static_cast<size_t>(keep) * A * es;
  // Source and target ranges can overlap, so the rows pass through this host buffer, which is
  // reused for each layer and tensor.
  std::vector<uint8_t> rows(bytes);
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    const size_t base = static_cast<size_t>(l) * static_cast<size_t>(kv.n_ctx) * A * es;
    const size_t from = base + static_cast<size_t>(write_slot - keep) * A * es;
    for (ggml_tensor* t : {kv.k, kv.v}) {
      ggml_backend_tensor_get(t, rows.data(), from, bytes);
      ggml_backend_tensor_set(t, rows.data(), base, bytes);
    }
  }
}

}  // namespace transcribe::voxtral_realtime
