// Load-time weight preparation of a canary_qwen model: each encoder layer's batch norm folded
// into one per-channel scale and shift, F16 convolution kernels and (on the CPU) BF16
// linear weights widened to F32 copies for the faster kernels, and every decoder layer's
// gate and up projections fused into one matrix.
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "speech/core/conformer_weights.h"
#include "speech/core/log.h"
#include "speech/core/teardown.h"
#include "speech/models/canary_qwen/model.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kFamily = "canary_qwen";

// Texts that differ between the two promotions. The first two are printed through "%s", while the
// third is itself the format string and so must keep its single size argument.
struct PromotionMessages {
  const char* alloc_failed;
  const char* no_trait;
  const char* done;  // printf format with one %zu
};

// F32 copies of `slots` (all of type `from`) in a context and buffer of their own on
// `backend`; each slot is redirected to its copy. 0, or 8 when the copies cannot be made.
transcribe_status promote_to_f32(const std::vector<ggml_tensor**>& slots, ggml_type from,
                                 ggml_backend_t backend, const PromotionMessages& messages,
                                 TensorStore& out) {
  // With nothing to convert, no context or buffer is made and `out` stays as it was.
  if (slots.empty()) return TRANSCRIBE_OK;
  // The context holds tensor headers only (no_alloc is true), hence one overhead per copy plus a
  // little slack. The data goes into the backend buffer allocated below.
  ggml_init_params params{slots.size() * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context_ptr ctx(ggml_init(params));
  if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<ggml_tensor*> copies;
  for (ggml_tensor** slot : slots) {
    // Passing all GGML_MAX_DIMS extents keeps the shape exact, trailing dimensions of 1 included,
    // so graph code sees no difference but the type.
    ggml_tensor* copy = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, GGML_MAX_DIMS, (*slot)->ne);
    if (copy == nullptr) return TRANSCRIBE_ERR_BACKEND;
    ggml_set_name(copy, ggml_get_name(*slot));
    copies.push_back(copy);
  }
  contained_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
  if (buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s", messages.alloc_failed);
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Marks the buffer as weights, which ggml's scheduler takes into account when it picks the
  // backend for an operation.
  ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(from);
  // Tested before any slot is redirected. Without a converter the model keeps its original tensors
  // and still works, so this is a warning and a success, not a failed load.
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(TRANSCRIBE_LOG_WARN, "%s", messages.no_trait);
    return TRANSCRIBE_OK;  // the buffer goes before the context that describes it
  }
  std::vector<unsigned char> bytes;
  std::vector<float> values;
  for (size_t i = 0; i < slots.size(); ++i) {
    const ggml_tensor* source = *slots[i];
    // Data passes through host memory, since source and copy may sit on different backends. A 1024
    // x 1024 F16 weight is read as 2 MiB and written back as 4 MiB. The original stays in the
    // model's weight buffer, so promotion adds to the memory in use.
    bytes.resize(ggml_nbytes(source));
    values.resize(static_cast<size_t>(ggml_nelements(source)));
    ggml_backend_tensor_get(source, bytes.data(), 0, bytes.size());
    traits->to_float(bytes.data(), values.data(), ggml_nelements(source));
    ggml_backend_tensor_set(copies[i], values.data(), 0, ggml_nbytes(copies[i]));
    *slots[i] = copies[i];
  }
  // Ownership moves to the model's store, because the slots now point into this context and must
  // not outlive it.
  out.ctx = std::move(ctx);
  out.buffer = std::move(buffer);
  log_printf(TRANSCRIBE_LOG_INFO, messages.done, slots.size());
  return TRANSCRIBE_OK;
}

// Gathers the address of the slot, not the tensor, so that promotion can redirect the weight
// struct itself. The layer vectors must therefore not be resized until promotion is done. A null
// slot, for a tensor the model lacks, is passed over.
void collect(std::vector<ggml_tensor**>& out, ggml_tensor** slot, ggml_type type) {
  if (*slot != nullptr && (*slot)->type == type) out.push_back(slot);
}

}  // namespace

transcribe_status fold_batch_norm(CanaryQwenModel& model) {
  if (model.weights.enc_layers.empty()) return TRANSCRIBE_OK;
  // Picked by position: the last backend of the selection is taken as the CPU one, and an empty
  // list gives null.
  ggml_backend_t cpu = model.selection.backends.empty() ? nullptr : model.selection.backends.back();
  // Whatever goes wrong in the fusing is reported to load as a backend error.
  return fuse_layer_batch_norms(model.weights.enc_layers, model.hparams.enc_d_model, cpu, model.batch_norm) ==
                 TRANSCRIBE_OK
             ? TRANSCRIBE_OK
             : TRANSCRIBE_ERR_BACKEND;
}

// Covers the two pointwise kernels and the depthwise kernel of each encoder layer, on whichever
// kind of primary backend was selected. Kernels of other types are left as they are.
transcribe_status promote_conv_f16(CanaryQwenModel& model) {
  if (model.selection.primary == nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_tensor**> slots;
  for (BatchNormConformerLayer& l : model.weights.enc_layers) {
    collect(slots, &l.block.pw1_w, GGML_TYPE_F16);
    collect(slots, &l.block.dw_w, GGML_TYPE_F16);
    collect(slots, &l.block.pw2_w, GGML_TYPE_F16);
  }
  const PromotionMessages messages{"canary_qwen: conv F16->F32 promotion buffer alloc failed",
                                   "canary_qwen: no f16 to_float trait \xE2\x80\x94 skipping conv promotion",
                                   "canary_qwen: promoted %zu F16 conv weights to F32"};
  return promote_to_f32(slots, GGML_TYPE_F16, model.selection.primary, messages, model.conv_f32);
}

transcribe_status promote_linear_bf16(CanaryQwenModel& model) {
  // Unlike the convolution step, this one applies only when the primary backend is the CPU;
  // elsewhere the BF16 weights stay in place.
  if (model.selection.primary == nullptr || model.selection.primary_kind != TRANSCRIBE_BACKEND_KIND_CPU)
    return TRANSCRIBE_OK;
  CanaryQwenWeights& w = model.weights;
  std::vector<ggml_tensor**> slots;
  const ggml_type bf16 = GGML_TYPE_BF16;
  collect(slots, &w.pre_encode.out_w, bf16);
  for (BatchNormConformerLayer& l : w.enc_layers) {
    ConformerLayerWeights& b = l.block;
    for (ggml_tensor** slot :
         {&b.ff1_w1, &b.ff1_w2, &b.q_w, &b.k_w, &b.v_w, &b.out_w, &b.pos_w, &b.ff2_w1, &b.ff2_w2})
      collect(slots, slot, bf16);
  }
  // The projection and the token embedding lie outside the layer loops, so they are added one by
  // one. Slot order decides only the order of the copies.
  collect(slots, &w.proj_w, bf16);
  collect(slots, &w.token_embd, bf16);
  for (CanaryQwenDecoderLayer& l : w.dec_layers) {
    for (ggml_tensor** slot : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) collect(slots, slot, bf16);
  }
  const PromotionMessages messages{
      "canary_qwen: BF16\xE2\x86\x92"
      "F32 linear promotion buffer alloc failed",
      "canary_qwen: no bf16 to_float trait \xE2\x80\x94 skipping linear promotion",
      "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend"};
  return promote_to_f32(slots, bf16, model.selection.primary, messages, model.linear_f32);
}

// Gate and up multiply the same input, so with both in one matrix a single product yields the two
// halves. Both go from hidden_size to intermediate_size, which is why these two sizes are passed.
transcribe_status pack_decoder_gate_up(CanaryQwenModel& model) {
  if (model.weights.dec_layers.empty()) return TRANSCRIBE_OK;
  return causal_lm::pack_layers_gate_up(model.selection.primary, model.hparams.hidden_size,
                                        model.hparams.intermediate_size, model.weights.dec_layers,
                                        model.gate_up, kFamily);
}

}  // namespace transcribe::canary_qwen
