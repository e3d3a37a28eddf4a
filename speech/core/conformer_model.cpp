/*
 * Tears down what a loaded conformer model holds and derives two sets of weights from its layers:
 * folded batch norms and F32 pointwise copies. Each derived set has its own store, filled after
 * the backends are selected and emptied before they are released.
 */
#include "speech/core/conformer_model.h"

#include "ggml.h"
#include "speech/core/teardown.h"
#include "speech/core/weights.h"

namespace transcribe {

ConformerModelBase::~ConformerModelBase() {
  // Buffers first, then the backends they live on (the selection frees those).
  fused.release();
  promoted.release();
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  safe_backend_buffer_free(weight_buffer);
  selection.release();
  primary_backend = nullptr;
}

transcribe_status ConformerModelBase::fuse_batch_norms(std::vector<BatchNormConformerLayer>& layers,
                                                       int64_t d_model) {
  // An empty selection yields a null target, since back() on an empty vector is undefined.
  ggml_backend_t target = selection.backends.empty() ? nullptr : selection.backends.back();
  return fuse_layer_batch_norms(layers, d_model, target, fused);
}

transcribe_status ConformerModelBase::promote_pointwise(std::vector<BatchNormConformerLayer>& layers,
                                                        const char* family) {
  return promote_conv_pw_f32(&selection, f16_pointwise_slots(layers), family, promoted);
}

}  // namespace transcribe
