/*
 * Takes a model from its file's tensor table to weights in backend memory, and gives that memory
 * back. place_weights runs the steps in a fixed order: descriptions, binding, backend choice,
 * allocation, data. The binding comes before allocation because the tensors it looks up decide
 * what gets memory. Results go straight into the model through the references in WeightHome, so a
 * failing step leaves there what earlier steps stored, and release_weights is the counterpart that
 * clears it.
 */
#include "speech/core/weight_placement.h"

#include <cstdint>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/teardown.h"
#include "speech/core/weights.h"

namespace transcribe {
namespace {}  // namespace

transcribe_status place_weights(const ModelMeta* meta, const transcribe_model_load_params* params,
                                const char* family, transcribe_model& model, const WeightHome& home,
                                const std::function<transcribe_status(ggml_context*)>& bind,
                                const char* alloc_failure, bool log_reopen) {
  // The true asks for descriptions without data; the tensors have no memory until allocate_weights
  // places them.
  gguf_init_params gparams{true, &home.ctx};
  gguf_context_ptr gguf(gguf_init_from_file(meta->path.c_str(), gparams));
  if (gguf == nullptr)
    return log_reopen ? load_fail("%s: cannot reopen \"%s\"", family, meta->path.c_str())
                      : TRANSCRIBE_ERR_GGUF_LOAD;
  // Must exist before bind runs: while it lives, find_weight on this thread records into it every
  // tensor it finds.
  WeightLookups read;
  TRANSCRIBE_TRY(bind(home.ctx));
  const int32_t request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_AUTO;
  const transcribe_device device = params != nullptr ? params->device : nullptr;
  TRANSCRIBE_TRY(select_backends(request, device, family, &home.selection));
  model.primary_backend = home.selection.primary;
  model.backend_name = ggml_backend_name(home.selection.primary);
  const std::vector<ggml_tensor*> placed = tensors_read(home.ctx, read);
  if (placed.empty()) return load_fail("%s", alloc_failure);
  TRANSCRIBE_TRY(allocate_weights(placed, home.selection.primary, family, home.buffer));
  // The final true skips tensors that were given no memory, those the binding never looked up;
  // without it the first of them would fail the load.
  return load_tensor_data(meta, gguf.get(), home.ctx, family, true);
}

std::vector<ggml_tensor*> tensors_read(ggml_context* ctx, const WeightLookups& read) {
  std::vector<ggml_tensor*> out;
  // Walking the context rather than the record keeps the context's order and lists a tensor once
  // even if it was looked up several times.
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t))
    if (read.empty() || read.contains(t)) out.push_back(t);
  return out;
}

transcribe_status weights_out_of_memory(const char* family, uint64_t bytes) {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: not enough memory for the model's weights (%.1f GiB)", family,
             static_cast<double>(bytes) / static_cast<double>(1ull << 30));
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status allocate_weights(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend,
                                   const char* family, ggml_backend_buffer*& buffer) {
  ggml_backend_buffer_type_t type = ggml_backend_get_default_buffer_type(backend);
  const size_t align = ggml_backend_buft_get_alignment(type);
  uint64_t total = 0;
  // Sums the padded sizes. With an alignment of 32, tensors of 100 and 40 bytes take 128 and 64,
  // so 192 in all. A sum past 64 bits is reported as UINT64_MAX.
  for (const ggml_tensor* t : tensors)
    if (__builtin_add_overflow(total, GGML_PAD(ggml_backend_buft_get_alloc_size(type, t), align), &total))
      return weights_out_of_memory(family, UINT64_MAX);
  // Host memory is measured before any is asked for: a model larger than the memory available
  // would otherwise be read in while the machine swaps, or fail midway.
  if (ggml_backend_buft_is_host(type) && total > host_weights_bound(read_host_memory()))
    return weights_out_of_memory(family, total);
  // Matters where size_t is narrower than 64 bits: the cast below would otherwise shrink the
  // request.
  if (total > SIZE_MAX) return weights_out_of_memory(family, total);
  buffer = ggml_backend_buft_alloc_buffer(type, static_cast<size_t>(total));
  if (buffer == nullptr) return weights_out_of_memory(family, total);
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  char* base = static_cast<char*>(ggml_backend_buffer_get_base(buffer));
  size_t offset = 0;
  for (ggml_tensor* t : tensors) {
    if (ggml_backend_tensor_alloc(buffer, t, base + offset) != GGML_STATUS_SUCCESS)
      return load_fail("%s: tensor \"%s\" could not be placed in the weights' memory", family,
                       ggml_get_name(t));
    // Has to advance by the same padded size that went into total, or the last tensors would run
    // past the buffer. In the example above the second tensor starts at 128.
    offset += GGML_PAD(ggml_backend_buft_get_alloc_size(type, t), align);
  }
  return TRANSCRIBE_OK;
}

// The members of home are references, so the assignments clear the model's own fields although
// home is const. The model's primary_backend is a plain pointer into the selection and is cleared
// once the selection has released it.
void release_weights(const WeightHome& home, transcribe_model& model) {
  safe_backend_buffer_free(home.buffer);
  home.buffer = nullptr;
  if (home.ctx != nullptr) ggml_free(home.ctx);
  home.ctx = nullptr;
  home.selection.release();
  model.primary_backend = nullptr;
}

}  // namespace transcribe
