// Where a loaded model's weights live: read in place from the mapped model file, or copied
// into a buffer of their own when the file's tensors are not aligned for the kernels.
#pragma once

#include <gtest/gtest.h>

namespace speech_test {

// Expects `mapped` to read its weights in place and `copied` to hold a copy of them.
template <class Model>
void expect_mapped_and_copied_weights(const Model& mapped, const Model& copied) {
  EXPECT_NE(mapped.mapped_weights, nullptr);
  EXPECT_EQ(mapped.weight_buffer, nullptr);
  ASSERT_EQ(copied.mapped_weights, nullptr);
  EXPECT_NE(copied.weight_buffer, nullptr);
}

}  // namespace speech_test
