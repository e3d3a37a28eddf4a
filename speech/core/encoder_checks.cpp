/*
 * Rejects encoder settings the graphs cannot honour, logging the family's name with the offending
 * value.
 */
#include "speech/core/encoder_checks.h"

#include "speech/core/gguf_load.h"

namespace transcribe {

transcribe_status check_encoder_heads(const char* family, int32_t d_model, int32_t n_heads) {
  // The remainder needs a nonzero n_heads. Width 512 passes with 8 heads but fails with 7, which
  // leaves 1.
  if (d_model % n_heads != 0)
    return load_fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", family, d_model, n_heads);
  return TRANSCRIBE_OK;
}

transcribe_status check_gelu_only(const char* family, const char* what, const std::string& activation) {
  if (activation != "gelu")
    return load_fail("%s: unsupported %s \"%s\" (only gelu)", family, what, activation.c_str());
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
