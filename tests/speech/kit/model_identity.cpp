/*
 * Reads a model's names and capabilities through the C interface and compares them with non-fatal
 * expectations, so one mismatch does not stop the comparisons after it.
 */
#include "tests/speech/kit/model_identity.h"

#include <gtest/gtest.h>

namespace speech_test {

void expect_model_names(const transcribe_model* model, const char* arch, const char* variant) {
  EXPECT_STREQ(transcribe_model_arch_string(model), arch);
  EXPECT_STREQ(transcribe_model_variant_string(model), variant);
}

transcribe_capabilities capabilities_of(const transcribe_model* model) {
  transcribe_capabilities caps;
  // Filled before the query, because the struct is returned even when the query is refused.
  transcribe_capabilities_init(&caps);
  EXPECT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
  return caps;
}

void expect_untimed_capabilities(const transcribe_capabilities& caps, const UntimedCapabilities& want) {
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, want.translate);
  EXPECT_EQ(caps.streaming, want.streaming);
  EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
}

}  // namespace speech_test
