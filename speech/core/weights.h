#pragma once
// Reading weights from a GGUF model file into backend memory, and the checked tensor
// lookup every architecture uses on its weight context.
//
// Model files are outside input: every offset, size and type is checked before a byte is
// copied, so a malformed file gives TRANSCRIBE_ERR_GGUF_LOAD, never a ggml assert.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/backends.h"
#include "speech/core/tensor_store.h"
#include "speech/include/transcribe.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;
struct ggml_backend_buffer;

namespace transcribe {

struct ModelMeta;

// Streams every tensor of `weights` (already allocated in a backend buffer) from the
// file, straight into host buffers or through one reused host buffer. 0 or 4. The model
// then holds its weights in memory of its own: the file may be changed, cut short or
// removed while the model is loaded without any effect on it. With `placed_only`, a tensor
// left without memory (one the family does not read) is skipped rather than refused.
transcribe_status load_tensor_data(const ModelMeta* meta, const gguf_context* gguf, ggml_context* weights,
                                   const char* caller, bool placed_only = false);

// The named tensor of a weight context, or null; recorded for the WeightLookups of this thread.
ggml_tensor* find_weight(ggml_context* weights, const char* name);

// The tensors found through find_weight (and lookup_tensor_checked) on this thread while the
// object lives: the ones a family's binding reads.
class WeightLookups {
 public:
  WeightLookups();
  ~WeightLookups();
  WeightLookups(const WeightLookups&) = delete;
  WeightLookups& operator=(const WeightLookups&) = delete;

  void add(const ggml_tensor* tensor) { found_.push_back(tensor); }
  bool empty() const { return found_.empty(); }
  bool contains(const ggml_tensor* tensor) const;

 private:
  std::vector<const ggml_tensor*> found_;
  WeightLookups* outer_;
};

// Reads a small F32 tensor to the host. 0 read, 1 absent, 2 not F32, 3 wrong size,
// 4 i/o error. `expected_count` 0 accepts any count.
int read_f32_tensor_host(const gguf_context* gguf, const ModelMeta* meta, const char* name,
                         size_t expected_count, const char* caller, std::vector<float>* out);

// The named tensor when its type is allowed and its shape is `expected_ne` (further
// dimensions 1); else null after an error message.
ggml_tensor* lookup_tensor_checked(ggml_context* weights, const char* name, const int* allowed_types,
                                   size_t n_allowed, const int64_t* expected_ne, size_t n_expected,
                                   const char* caller);

// One F16 weight to keep in F32 on the CPU.
struct PromotionSlot {
  ggml_tensor** weight = nullptr;  // the model's pointer, redirected to the F32 copy
  ggml_tensor* source = nullptr;   // the F16 tensor it points to now
};

// On a CPU primary: makes F32 copies of the slots' tensors in a context and buffer of
// their own (handed to the caller, who frees them) and redirects the slots. 0 or 8.
transcribe_status promote_conv_pw_f32(const BackendSelection* selection,
                                      const std::vector<PromotionSlot>& slots, const char* caller,
                                      ggml_context** out_ctx, ggml_backend_buffer** out_buffer);
// The same into a store of the caller's.
transcribe_status promote_conv_pw_f32(const BackendSelection* selection,
                                      const std::vector<PromotionSlot>& slots, const char* caller,
                                      TensorStore& out);

}  // namespace transcribe
