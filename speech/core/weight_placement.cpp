#include "speech/core/weight_placement.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/teardown.h"
#include "speech/core/weights.h"

namespace transcribe {
namespace {

struct GgufCloser {
  gguf_context* g = nullptr;
  ~GgufCloser() {
    if (g != nullptr) gguf_free(g);
  }
};

}  // namespace

transcribe_status place_weights(const ModelMeta* meta, const transcribe_model_load_params* params,
                                const char* family, transcribe_model& model, const WeightHome& home,
                                const std::function<transcribe_status(ggml_context*)>& bind,
                                const char* alloc_failure, bool log_reopen) {
  gguf_init_params gparams{true, &home.ctx};
  GgufCloser gguf{gguf_init_from_file(meta->path.c_str(), gparams)};
  if (gguf.g == nullptr)
    return log_reopen ? load_fail("%s: cannot reopen \"%s\"", family, meta->path.c_str())
                      : TRANSCRIBE_ERR_GGUF_LOAD;
  TRANSCRIBE_TRY(bind(home.ctx));
  const int32_t request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_AUTO;
  const transcribe_device device = params != nullptr ? params->device : nullptr;
  TRANSCRIBE_TRY(select_backends(request, device, family, &home.selection));
  model.primary_backend = home.selection.primary;
  model.backend_name = ggml_backend_name(home.selection.primary);
  home.buffer = ggml_backend_alloc_ctx_tensors(home.ctx, home.selection.primary);
  if (home.buffer == nullptr) return load_fail("%s", alloc_failure);
  ggml_backend_buffer_set_usage(home.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  return load_tensor_data(meta, gguf.g, home.ctx, family);
}

void release_weights(const WeightHome& home, transcribe_model& model) {
  safe_backend_buffer_free(home.buffer);
  home.buffer = nullptr;
  if (home.ctx != nullptr) ggml_free(home.ctx);
  home.ctx = nullptr;
  home.selection.release();
  model.primary_backend = nullptr;
}

}  // namespace transcribe
