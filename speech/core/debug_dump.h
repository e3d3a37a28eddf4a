#pragma once
// Tensor dumps for numerical comparison: with TRANSCRIBE_DUMP_DIR set, named intermediates
// are written as raw little-endian float32 (".f32") plus a JSON sidecar (".json").
// Dumping never affects the computation; every problem is one "transcribe-debug: " line
// on standard error.

#include <cstdint>
#include <vector>

struct ggml_tensor;

namespace transcribe {

// First call reads TRANSCRIBE_DUMP_DIR (once per process); returns whether dumping is on.
bool debug_dump_init();
bool debug_dump_enabled();

// Name prefixes for the graph-building code of one stage; scopes carry their own
// separator (e.g. "enc.layer0.").
void debug_push_scope(const char* name);
void debug_pop_scope();

// Marks the tensor and the tensors it views as graph outputs so their data survives.
void debug_keep_tensor(ggml_tensor* tensor);
// Names the tensor and keeps it as above; the tensor.
ggml_tensor* debug_keep_named(ggml_tensor* tensor, const char* name);
// The same named as layer `layer`'s output, "<prefix>.block.<layer>.out".
ggml_tensor* debug_keep_block_output(ggml_tensor* tensor, const char* prefix, int layer);

// After computation: dumps an F32 graph tensor. `stage` may be null.
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);
// The same, quietly skipping a tap the graph did not build.
void dump_tensor_if(const char* name, const ggml_tensor* tensor, const char* stage);
// Layer `layer`'s output as "<prefix>.block.<layer>.out" at stage "<stage>.block<layer>.out",
// quietly skipping a tap the graph did not build; the second dumps every layer's in order.
void dump_block_output(const char* prefix, const char* stage, int layer, const ggml_tensor* tensor);
void dump_block_outputs(const char* prefix, const char* stage, const std::vector<ggml_tensor*>& blocks);
// Every layer's output as "<prefix>.block.<layer>.out", all at the one stage `stage`.
void dump_block_outputs_in_one_stage(const char* prefix, const char* stage,
                                     const std::vector<ggml_tensor*>& blocks);
// Dumps a host array with an explicit shape (outermost first).
void dump_host_f32(const char* name, const float* data, int64_t count, const int64_t* shape, int32_t n_dims,
                   const char* stage);

// Writes "transcribe-debug: ", the text and a newline to standard error.
void debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace transcribe
