#pragma once
// The dense pieces every double-precision family reference is built from: exact GELU, SiLU,
// a linear layer with an optional bias and a layer norm, over row-major rows.

#include <vector>

struct ggml_tensor;

namespace speech_test::dense {

using Rows = std::vector<double>;

double gelu(double v);
double silu(double v);

// y = W x (+ b) over rows of `in` values; W is [out][in].
Rows linear(const Rows& x, int in, int out, const ggml_tensor* w, const ggml_tensor* b = nullptr);

// Rows of `c` values normalised to zero mean and unit variance, then scaled by w and shifted by b.
Rows layer_norm(const Rows& x, int c, const ggml_tensor* w, const ggml_tensor* b, double eps = 1e-5);

}  // namespace speech_test::dense
