// What a loaded model says of itself through the C interface: its architecture and variant
// names and the capabilities it reports, as the families' load tests read them.
#pragma once

#include "speech/include/transcribe.h"

namespace speech_test {

// Expects `model` to name itself `arch` and `variant`.
void expect_model_names(const transcribe_model* model, const char* arch, const char* variant);

// The capabilities `model` reports over the initialised defaults; a refusal fails the test.
transcribe_capabilities capabilities_of(const transcribe_model* model);

// What a 16 kHz transcriber without timestamps reports beside its rate: whether it translates
// and whether it streams.
struct UntimedCapabilities {
  int translate = 0;
  int streaming = 0;
};

// Expects `caps` to report 16 kHz, no timestamps and the translation and streaming of `want`.
void expect_untimed_capabilities(const transcribe_capabilities& caps, const UntimedCapabilities& want);

}  // namespace speech_test
