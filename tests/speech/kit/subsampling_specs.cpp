/*
 * Queues the front's weights and biases on the builder. Each call takes the next seed, so
 * reordering calls changes the tensors' values.
 */
#include "tests/speech/kit/subsampling_specs.h"

#include <string>

namespace speech_test {

void subsampling_front_specs(TensorSpecBuilder& b, int64_t channels, int64_t bins, int64_t d,
                             TensorSpecBuilder::Kind kind) {
  const int64_t c = channels;
  b.random("enc.pre_encode.conv.0.weight", {3, 3, 1, c}, kind);
  b.random("enc.pre_encode.conv.2.weight", {3, 3, 1, c}, kind);
  b.random("enc.pre_encode.conv.5.weight", {3, 3, 1, c}, kind);
  b.random("enc.pre_encode.conv.3.weight", {1, 1, c, c}, kind);
  b.random("enc.pre_encode.conv.6.weight", {1, 1, c, c}, kind);
  // No kind is passed, so the biases stay F32 whatever the kernels' kind.
  for (const char* n : {"0", "2", "3", "5", "6"})
    b.random(std::string("enc.pre_encode.conv.") + n + ".bias", {c});
  b.random("enc.pre_encode.out.weight", {c * bins, d}, TensorSpecBuilder::kMatrix);
  b.random("enc.pre_encode.out.bias", {d});
}

}  // namespace speech_test
