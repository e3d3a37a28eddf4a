// The sortformer network in plain double precision, written from its definition with loops
// only, to check the ggml graphs against.
#pragma once

#include <vector>

namespace transcribe::sortformer {
struct SortformerDiarizer;
}

namespace sortformer_test {

// x: G rows of D pre-encoded values. Returns G rows of S probabilities.
std::vector<double> reference_network(const transcribe::sortformer::SortformerDiarizer& diarizer,
                                      const std::vector<double>& x);

}  // namespace sortformer_test
