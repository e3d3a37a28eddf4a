#pragma once
// The registry of architecture operation tables, in lookup order (arch_registry.cpp).

#include "speech/core/arch_ops.h"

namespace transcribe {

// First table whose name equals `name` byte for byte; null for null or no match.
const transcribe_arch_ops* arch_ops_lookup(const char* name);

// Loader of the older whisper file format: (path, params, out) -> status.
using LegacyWhisperLoader = transcribe_status (*)(const char* path,
                                                  const transcribe_model_load_params* params,
                                                  transcribe_model** out);
LegacyWhisperLoader legacy_whisper_loader();

// Test builds only: an extra table looked up after the real ones, and a replacement
// legacy loader. nullptr removes them.
void arch_registry_set_test_ops(const transcribe_arch_ops* ops);
void arch_registry_set_test_legacy_loader(LegacyWhisperLoader loader);

}  // namespace transcribe
