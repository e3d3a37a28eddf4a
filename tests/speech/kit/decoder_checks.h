// Checks of a loaded causal-LM decoder that the audio-language families share.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "ggml.h"

namespace speech_test {

// Expects every decoder layer's feed-forward gate and up projections loaded as one fused
// `gate_up` matrix of twice `intermediate` rows.
template <class Layers>
void expect_fused_gate_up(const Layers& layers, int64_t intermediate) {
  for (const auto& layer : layers) {
    ASSERT_NE(layer.gate_up, nullptr);
    EXPECT_EQ(layer.gate_up->ne[1], 2 * intermediate);
  }
}

}  // namespace speech_test
