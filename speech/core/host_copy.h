// Single-precision host copies of backend tensors, for decoders that run on the CPU.
#pragma once

#include <cstdint>
#include <vector>

struct ggml_tensor;

namespace transcribe {

// The tensor's values as floats (converted from its stored type); false, with `out`
// emptied, when the type has no conversion to float.
bool tensor_to_host_f32(const ggml_tensor* tensor, std::vector<float>& out);

// Index of the largest value, the lowest on ties; 0 for no values.
int32_t host_argmax(const std::vector<float>& v);

}  // namespace transcribe
