/*
 * Reads a tensor back from its backend into a float vector and picks the largest entry of such a
 * vector.
 */
#include "speech/core/host_copy.h"

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

bool tensor_to_host_f32(const ggml_tensor* tensor, std::vector<float>& out) {
  out.clear();
  if (tensor == nullptr) return false;
  const int64_t n = ggml_nelements(tensor);
  out.resize(static_cast<size_t>(n));
  if (tensor->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(tensor, out.data(), 0, out.size() * sizeof(float));
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(tensor->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    out.clear();
    return false;
  }
  // Other types are fetched as stored bytes, since quantized blocks have no fixed size per
  // element, and converted afterwards.
  std::vector<uint8_t> raw(ggml_nbytes(tensor));
  ggml_backend_tensor_get(tensor, raw.data(), 0, raw.size());
  traits->to_float(raw.data(), out.data(), n);
  return true;
}

// The strict comparison keeps the earlier index: 1, 3, 3 gives 1.
int32_t host_argmax(const std::vector<float>& v) {
  int32_t best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] > v[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  return best;
}

}  // namespace transcribe
