// The registry of architecture operation tables. A model family adds its table here:
// one extern declaration and one line in kArchitectures, in the registry's order:
//   parakeet, cohere_asr, canary, qwen3_asr, voxtral, voxtral_realtime, canary_qwen,
//   whisper, moonshine, moonshine_streaming, sensevoice, funasr_nano, gigaam,
//   granite_speech, granite_speech_nar, medasr, moss, sortformer.
// The whisper family also provides the loader of the older whisper file format.

#include "speech/core/arch_registry.h"

#include <cstring>

namespace transcribe {

extern const transcribe_arch_ops parakeet_arch_ops;
extern const transcribe_arch_ops cohere_asr_arch_ops;
extern const transcribe_arch_ops canary_arch_ops;
extern const transcribe_arch_ops qwen3_asr_arch_ops;
extern const transcribe_arch_ops voxtral_arch_ops;
extern const transcribe_arch_ops voxtral_realtime_arch_ops;
extern const transcribe_arch_ops canary_qwen_arch_ops;
extern const transcribe_arch_ops whisper_arch_ops;
extern const transcribe_arch_ops moonshine_arch_ops;
extern const transcribe_arch_ops moonshine_streaming_arch_ops;
extern const transcribe_arch_ops sensevoice_arch_ops;
extern const transcribe_arch_ops funasr_nano_arch_ops;
extern const transcribe_arch_ops gigaam_arch_ops;
extern const transcribe_arch_ops granite_speech_arch_ops;
extern const transcribe_arch_ops granite_speech_nar_arch_ops;
extern const transcribe_arch_ops medasr_arch_ops;
extern const transcribe_arch_ops moss_arch_ops;
extern const transcribe_arch_ops sortformer_arch_ops;
transcribe_status load_whisper_bin_model(const char* path, const transcribe_model_load_params* params,
                                         transcribe_model** out);

namespace {

// Families register here, in the order of the list above, which is also the lookup order.
constexpr const transcribe_arch_ops* kArchitectures[] = {
    &parakeet_arch_ops,
    &cohere_asr_arch_ops,
    &canary_arch_ops,
    &qwen3_asr_arch_ops,
    &voxtral_arch_ops,
    &voxtral_realtime_arch_ops,
    &canary_qwen_arch_ops,
    &whisper_arch_ops,
    &moonshine_arch_ops,
    &moonshine_streaming_arch_ops,
    &sensevoice_arch_ops,
    &funasr_nano_arch_ops,
    &gigaam_arch_ops,
    &granite_speech_arch_ops,
    &granite_speech_nar_arch_ops,
    &medasr_arch_ops,
    &moss_arch_ops,
    &sortformer_arch_ops,
};

constexpr LegacyWhisperLoader kLegacyWhisperLoader = load_whisper_bin_model;

// Test-only additions, looked up after the real tables.
const transcribe_arch_ops* g_test_ops = nullptr;
LegacyWhisperLoader g_test_legacy_loader = nullptr;

bool matches(const transcribe_arch_ops* ops, const char* name) {
  return ops != nullptr && ops->name != nullptr && std::strcmp(ops->name, name) == 0;
}

}  // namespace

const transcribe_arch_ops* arch_ops_lookup(const char* name) {
  if (name == nullptr) return nullptr;
  for (const transcribe_arch_ops* ops : kArchitectures) {
    if (matches(ops, name)) return ops;
  }
  if (matches(g_test_ops, name)) return g_test_ops;
  return nullptr;
}

LegacyWhisperLoader legacy_whisper_loader() {
  return g_test_legacy_loader != nullptr ? g_test_legacy_loader : kLegacyWhisperLoader;
}

void arch_registry_set_test_ops(const transcribe_arch_ops* ops) {
  g_test_ops = ops;
}
void arch_registry_set_test_legacy_loader(LegacyWhisperLoader loader) {
  g_test_legacy_loader = loader;
}

}  // namespace transcribe
