#pragma once
// The loops of the double-precision references that hold activations as [time][channel]
// matrices (the SAN-M, gigaam, medasr and moonshine references): linear layers, layer norm,
// sums and full multi-head self-attention.

#include <cstddef>
#include <vector>

struct ggml_tensor;

namespace speech_test {

using Matrix = std::vector<std::vector<double>>;  // [time][channel]

// y = W x + b with W stored input-innermost, `out` rows of it (0: as many as the bias has, or
// without one, w->ne[1]); b may be null.
Matrix matrix_linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b, size_t out = 0);
// Over each row; b may be null.
Matrix matrix_layer_norm(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b, double eps);
// a + scale * b.
Matrix matrix_add(Matrix a, const Matrix& b, double scale = 1.0);
// Rotary embedding in the split-half arrangement (dimension i with i + head width / 2), in
// place, row t at position t.
void matrix_rope_split_half(Matrix& x, int heads, double base);
// Softmax attention of every query row over every key row, `heads` heads splitting the width,
// scores scaled by 1/sqrt(head width).
Matrix matrix_attention(const Matrix& q, const Matrix& k, const Matrix& v, int heads);

}  // namespace speech_test
