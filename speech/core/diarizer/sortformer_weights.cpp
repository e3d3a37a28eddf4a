/*
 * Looks up the diarizer's tensors by name in a ggml context, checks each against the sizes in the
 * hyperparameters, and leaves plain pointers in the conformer and head records. One binder is
 * passed through the pre-encoder, the layers and the head, so a single failure flag decides the
 * status of the whole load. Folding the batch norms comes after binding, since it works from the
 * running statistics the layers then point at, and it puts its results in a store the diarizer
 * owns. The mel front-end depends on the hyperparameters alone.
 */
#include "speech/core/diarizer/sortformer_weights.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/batch_norm_fold.h"
#include "speech/core/conformer_weights.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/teardown.h"
#include "speech/core/weights.h"

namespace transcribe::sortformer {
namespace {

constexpr const char* kFamily = "sortformer";

using TypeList = TensorTypes;
// In the head, biases and norm weights are held to this list, while weight matrices are checked
// against the matrix list below.
constexpr TypeList kF32 = kF32Types;
constexpr TypeList kMatrix = kMatrixTypes;
// Feed-forward width is read from a tensor rather than from the hyperparameters, so it gets its
// own bound: 1 to 1048576.
constexpr int64_t kMaxWidth = 1 << 20;

// Binding stops at the first failure, which has been logged.
struct Binder {
  ggml_context* ctx;
  // Held by reference, not copied: the caller's string must outlive the binder.
  const std::string& prefix;
  // Sticky: once false, every lookup returns null (or width 0) without logging, so the log names
  // only the first failure and callers need not test each result.
  bool ok = true;

  // Conformer tensors: named in the message with their prefix when missing; type and
  // shape checked too, so that no misshapen weight reaches the graph builders.
  ggml_tensor* conformer(const std::string& name, TypeList types, std::initializer_list<int64_t> ne) {
    if (!ok) return nullptr;
    const std::string full = prefix + name;
    if (ggml_get_tensor(ctx, full.c_str()) == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor %s", full.c_str());
      ok = false;
      return nullptr;
    }
    ggml_tensor* t =
        lookup_tensor_checked(ctx, full.c_str(), types.data(), types.size(), ne.begin(), ne.size(), kFamily);
    ok = t != nullptr;
    return t;
  }

  // Head tensors: `want1` -1 means a 1-D tensor of `want0` values.
  ggml_tensor* head(const std::string& name, TypeList types, int64_t want0, int64_t want1) {
    if (!ok) return nullptr;
    const std::string full = prefix + name;
    ggml_tensor* t = ggml_get_tensor(ctx, full.c_str());
    if (t == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
      ok = false;
      return nullptr;
    }
    // ggml_n_dims ignores trailing dimensions of 1, so a bias of 512 values has ne [512,1,1,1],
    // counts as 1-D and gets have1 -1, which matches want1 -1.
    const bool one_d = ggml_n_dims(t) == 1;
    const int64_t have1 = one_d ? -1 : t->ne[1];
    const bool shape_ok = t->ne[0] == want0 && have1 == want1 && t->ne[2] == 1 && t->ne[3] == 1;
    if (!shape_ok) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]", full.c_str(),
                 static_cast<long long>(t->ne[0]), static_cast<long long>(have1),
                 static_cast<long long>(want0), static_cast<long long>(want1));
      ok = false;
      return nullptr;
    }
    // ggml stores a vector with ne[1] = 1, so the -1 marker must become 1 before the shared check.
    // The shape has already been settled above; what this call adds is the type check.
    const int64_t ne[2] = {want0, want1 < 0 ? 1 : want1};
    t = lookup_tensor_checked(ctx, full.c_str(), types.data(), types.size(), ne, 2, kFamily);
    ok = t != nullptr;
    return t;
  }

  // The inner width of a feed-forward, taken from its first matrix.
  int64_t ff_width(const std::string& name) {
    if (!ok) return 0;
    const std::string full = prefix + name;
    const ggml_tensor* t = ggml_get_tensor(ctx, full.c_str());
    if (t == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor %s", full.c_str());
      ok = false;
      return 0;
    }
    if (t->ne[1] < 1 || t->ne[1] > kMaxWidth) {
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: conformer tensor %s has width %lld out of range",
                 full.c_str(), static_cast<long long>(t->ne[1]));
      ok = false;
      return 0;
    }
    // ggml matrices are [input, output], so ne[1] of the first matrix is the inner width: [512,
    // 2048] gives 2048.
    return t->ne[1];
  }
};

// Layer 3 with an empty suffix gives "enc.blocks.3."; the binder puts the file's prefix in front
// later.
std::string layer_name(int l, const char* suffix) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "enc.blocks.%d.", l);
  return std::string(buffer) + suffix;
}

// The lambda sends the shared pre-encoder binding through the binder, so the prefix, the messages
// and the stop at first failure apply there too.
void bind_pre_encode(Binder& b, const SortformerHParams& hp, PreEncodeWeights& w) {
  const int64_t c = hp.enc_subsampling_channels;
  bind_pre_encode_tensors([&b](const char* name, TypeList types,
                               std::initializer_list<int64_t> ne) { return b.conformer(name, types, ne); },
                          c, c * sortformer_pre_encode_bins(hp.num_mels), hp.enc_d_model, w);
}

// The member pointers tell the shared block binder where this record keeps its running mean and
// variance; the fold below reads the same two members.
void bind_layer(Binder& b, const SortformerHParams& hp, int l, SortformerLayerWeights& lw) {
  bind_batch_norm_block([&b](const std::string& name, TypeList types,
                             std::initializer_list<int64_t> ne) { return b.conformer(name, types, ne); },
                        [&b](const std::string& name) { return b.ff_width(name); }, layer_name(l, ""),
                        hp.enc_d_model, hp.enc_n_heads, hp.enc_conv_kernel, lw,
                        &SortformerLayerWeights::bn_running_mean, &SortformerLayerWeights::bn_running_var);
}

void bind_head(Binder& b, const SortformerHParams& hp, SortformerHeadWeights& w) {
  const int64_t d = hp.enc_d_model, e = hp.tf_d_model, f = hp.tf_d_ff, s = hp.max_speakers;
  w.encoder_proj_w = b.head("diar.encoder_proj.weight", kMatrix, d, e);
  w.encoder_proj_b = b.head("diar.encoder_proj.bias", kF32, e, -1);
  // The count must not be negative, as the cast would turn it into a huge size.
  w.blocks.resize(static_cast<size_t>(hp.tf_n_layers));
  // Leaves at the first failure; the remaining blocks keep their null pointers.
  for (int t = 0; t < hp.tf_n_layers && b.ok; ++t) {
    char p[48];
    std::snprintf(p, sizeof p, "tf.blocks.%d.", t);
    const std::string pre = p;
    SortformerTransformerBlock& k = w.blocks[t];
    k.norm_1_w = b.head(pre + "norm_1.weight", kF32, e, -1);
    k.norm_1_b = b.head(pre + "norm_1.bias", kF32, e, -1);
    k.q_w = b.head(pre + "attn.q.weight", kMatrix, e, e);
    k.k_w = b.head(pre + "attn.k.weight", kMatrix, e, e);
    k.v_w = b.head(pre + "attn.v.weight", kMatrix, e, e);
    k.out_w = b.head(pre + "attn.out.weight", kMatrix, e, e);
    k.q_b = b.head(pre + "attn.q.bias", kF32, e, -1);
    k.k_b = b.head(pre + "attn.k.bias", kF32, e, -1);
    k.v_b = b.head(pre + "attn.v.bias", kF32, e, -1);
    k.out_b = b.head(pre + "attn.out.bias", kF32, e, -1);
    k.norm_2_w = b.head(pre + "norm_2.weight", kF32, e, -1);
    k.norm_2_b = b.head(pre + "norm_2.bias", kF32, e, -1);
    k.ff_in_w = b.head(pre + "ff.in.weight", kMatrix, e, f);
    k.ff_in_b = b.head(pre + "ff.in.bias", kF32, f, -1);
    k.ff_out_w = b.head(pre + "ff.out.weight", kMatrix, f, e);
    k.ff_out_b = b.head(pre + "ff.out.bias", kF32, e, -1);
  }
  w.fc1_w = b.head("diar.fc1.weight", kMatrix, e, e);
  w.fc1_b = b.head("diar.fc1.bias", kF32, e, -1);
  w.single_spk_head_w = b.head("diar.single_spk_head.weight", kMatrix, e, s);
  w.single_spk_head_b = b.head("diar.single_spk_head.bias", kF32, s, -1);
  // Required even though no graph computes it: a file without this pair fails to bind. Its input
  // is twice the transformer width.
  w.spk_head_w = b.head("diar.spk_head.weight", kMatrix, 2 * e, s);
  w.spk_head_b = b.head("diar.spk_head.bias", kF32, s, -1);
}

}  // namespace

SortformerDiarizer::~SortformerDiarizer() {
  release();
}

// Frees only the folded batch norms; the other tensors belong to the context they were bound from.
// The layers must not be used in a graph afterwards.
void SortformerDiarizer::release() {
  batch_norm.release();
}

transcribe_status sortformer_bind_tensors(ggml_context* weights, const std::string& prefix,
                                          const SortformerHParams& hp, SortformerConformerWeights& conformer,
                                          SortformerHeadWeights& head) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b{weights, prefix};
  // Starting from empty records keeps pointers of an earlier bind from surviving. After a failure
  // the records are partly filled and must not be used.
  conformer = SortformerConformerWeights{};
  head = SortformerHeadWeights{};
  bind_pre_encode(b, hp, conformer.pre_encode);
  conformer.layers.resize(static_cast<size_t>(hp.enc_n_layers));
  for (int l = 0; l < hp.enc_n_layers && b.ok; ++l) bind_layer(b, hp, l, conformer.layers[l]);
  // Also runs after an earlier failure, when it merely sizes the block list and binds nulls.
  bind_head(b, hp, head);
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status sortformer_load_embedded(const gguf_context* gguf, ggml_context* weights,
                                           const std::string& prefix, SortformerDiarizer& out) {
  if (gguf == nullptr || weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Must come first, because every expected shape and layer count is taken from these values.
  transcribe_status st = sortformer_read_hparams(gguf, out.hparams);
  if (st != TRANSCRIBE_OK) return st;
  return sortformer_bind_tensors(weights, prefix, out.hparams, out.conformer, out.head);
}

transcribe_status sortformer_fold_batchnorm(std::vector<SortformerLayerWeights>& layers, int32_t d_model,
                                            ggml_backend* backend, TensorStore& out) {
  return fold_batch_norms_on(layers, d_model, &SortformerLayerWeights::bn_running_mean,
                             &SortformerLayerWeights::bn_running_var, backend, out);
}

// The bound tensors must already hold their data, which binding alone does not ensure, because the
// fold computes from their values.
transcribe_status sortformer_fold_batchnorm_embedded(SortformerDiarizer& diarizer, ggml_backend* backend) {
  return sortformer_fold_batchnorm(diarizer.conformer.layers, diarizer.hparams.enc_d_model, backend,
                                   diarizer.batch_norm);
}

transcribe_status sortformer_build_frontend(SortformerDiarizer& diarizer) {
  diarizer.frontend.emplace(sortformer_frontend_config(diarizer.hparams));
  if (!diarizer.frontend->valid()) {
    // The error text belongs to the front-end, so it is logged before the reset. Clearing the
    // optional means that a front-end left in place by this function is a valid one.
    log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: frontend settings rejected: %s",
               diarizer.frontend->error().c_str());
    diarizer.frontend.reset();
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer
