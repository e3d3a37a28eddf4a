// The decoder's time conditioning: every layer's feed-forward norm weight is scaled by
// 1 + s_l(delay), where s_l is a small per-layer network of a sinusoidal embedding of the
// delay. It depends on the delay only, so it is computed once per delay and session and
// folded into one tensor that replaces the norm weights in every decoder graph.
#include <cmath>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/teardown.h"
#include "speech/models/voxtral_realtime/graphs.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/session.h"

namespace transcribe::voxtral_realtime {
namespace {

// 16 MiB, the size requested for the compute context that new_compute_ctx makes for the small
// graph below.
constexpr size_t kAdaGraphBytes = 16u << 20;

// Copies a whole tensor to host memory through the backend, so it also works where the data is not
// directly addressable. The byte count assumes contiguous F32.
std::vector<float> read_back(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// ada_scale points into the context held by s.ada, so the pointer and its delay are cleared along
// with it. A null ada_scale is what makes the next time_condition call compute afresh.
void free_ada(Session& s) {
  s.ada.release();
  s.ada_scale = nullptr;
  s.ada_delay = -1;
}

}  // namespace

transcribe_status time_condition(Session& s, const Model& m, int32_t n_delay) {
  if (s.ada_scale != nullptr && s.ada_delay == n_delay) return TRANSCRIBE_OK;
  const HParams& hp = m.hparams;
  const int64_t H = hp.hidden_size, L = hp.dec_n_layers, half = hp.time_embed_dim / 2;

  const std::vector<float> inv_freq = read_back(m.weights.time_inv_freq);
  std::vector<float> t_emb(static_cast<size_t>(H), 0.0f);
  // Cosines fill the first half and sines the second. With n_delay 6 and a frequency of 0.5 the
  // angle is 3.0, giving about -0.990 at i and 0.141 at half + i.
  for (int64_t i = 0; i < half; ++i) {
    const double angle = static_cast<double>(n_delay) * static_cast<double>(inv_freq[static_cast<size_t>(i)]);
    t_emb[static_cast<size_t>(i)] = static_cast<float>(std::cos(angle));
    t_emb[static_cast<size_t>(half + i)] = static_cast<float>(std::sin(angle));
  }

  // The old result goes before the new one is built, so a failure further down leaves no tensor
  // for another delay behind.
  free_ada(s);
  // no_alloc is true: the context holds tensor metadata only, and the data goes in a buffer on the
  // primary backend.
  ggml_init_params params{4 * ggml_tensor_overhead(), nullptr, true};
  s.ada.ctx.reset(ggml_init(params));
  if (s.ada.ctx == nullptr)
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime: ada-scale context allocation failed \xE2\x80\x94 out of memory.");
  ggml_tensor* scale = ggml_new_tensor_2d(s.ada.ctx.get(), GGML_TYPE_F32, H, L);
  ggml_set_name(scale, "ada.scale_all");
  s.ada.buffer.reset(ggml_backend_alloc_ctx_tensors(s.ada.ctx.get(), m.selection.primary));
  if (s.ada.buffer == nullptr) {
    free_ada(s);
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: ada-scale buffer allocation failed");
  }

  if (!new_compute_ctx(s, kAdaGraphBytes)) {
    free_ada(s);
    return log_fail(
        TRANSCRIBE_ERR_OUT_OF_MEMORY,
        "voxtral_realtime: ada-scale compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  ggml_context* ctx = s.graph_ctx;
  ggml_tensor* input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
  ggml_set_input(input);
  ggml_tensor* all = nullptr;
  // Concatenating along dimension 1 in layer order makes row l of the [H, L] result belong to
  // layer l.
  for (const DecoderLayer& l : m.weights.dec_layers) {
    ggml_tensor* h = ggml_gelu_erf(ctx, mul_mat_marked(ctx, l.ada_1, input));
    ggml_tensor* s_l = ggml_reshape_2d(ctx, mul_mat_marked(ctx, l.ada_2, h), H, 1);
    all = all == nullptr ? s_l : ggml_concat(ctx, all, s_l, 1);
  }
  // Marked as an output so that the allocator does not reuse its memory before it is read back.
  ggml_set_output(all);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, all);

  if (!ensure_scheduler(s, m)) {
    free_ada(s);
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: scheduler creation failed");
  }
  if (!allocate_graph(s, graph)) {
    free_ada(s);
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime: ada-scale graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // The input has memory only once the graph is allocated, so it cannot be filled earlier.
  ggml_backend_tensor_set(input, t_emb.data(), 0, t_emb.size() * sizeof(float));
  if (!compute_graph(s, graph)) {
    free_ada(s);
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: ada-scale compute failed");
  }
  // The graph yields the bare s_l; the 1 + and the norm weight are applied here on the host. A
  // value of 0.25 with a norm weight of 2 becomes 2.5.
  std::vector<float> product = read_back(all);
  for (int64_t l = 0; l < L; ++l) {
    const std::vector<float> norm = read_back(m.weights.dec_layers[static_cast<size_t>(l)].norm_ffn);
    for (int64_t i = 0; i < H; ++i) {
      float& v = product[static_cast<size_t>(l * H + i)];
      v = (1.0f + v) * norm[static_cast<size_t>(i)];
    }
  }
  ggml_backend_tensor_set(scale, product.data(), 0, product.size() * sizeof(float));
  // Set last, after the upload, since these two fields are what the early return at the top relies
  // on.
  s.ada_scale = scale;
  s.ada_delay = n_delay;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
