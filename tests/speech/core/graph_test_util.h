// A CPU graph harness for the graph-block tests: seeded random tensors in an allocating
// context, computed with ggml's CPU path, and small double-precision helpers.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::testing_util {

// Owns one ggml context that holds the tensors, the graphs and their results, all released
// together in the destructor. Pointers from it are valid only while the object lives, and copying
// is disabled because two owners would free the same context.
class CpuGraph {
 public:
  explicit CpuGraph(size_t mem = 256u << 20) {
    // The last field is no_alloc. Being false, it gives each new tensor its data memory at once,
    // which is what lets the helpers below write through t->data before any graph exists. All of
    // it must fit in mem, 256 MiB by default.
    ggml_init_params params{mem, nullptr, false};
    ctx_ = ggml_init(params);
  }
  ~CpuGraph() { ggml_free(ctx_); }
  CpuGraph(const CpuGraph&) = delete;
  CpuGraph& operator=(const CpuGraph&) = delete;

  ggml_context* ctx() { return ctx_; }

  // F32 tensor of the given extents filled from data (row-major in ggml order).
  ggml_tensor* tensor(std::vector<int64_t> ne, const std::vector<float>& data) {
    ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    // Copies data.size() values, so the vector's length must equal the product of the extents.
    std::copy(data.begin(), data.end(), static_cast<float*>(t->data));
    return t;
  }
  ggml_tensor* i32(std::vector<int32_t> values) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, static_cast<int64_t>(values.size()));
    std::copy(values.begin(), values.end(), static_cast<int32_t*>(t->data));
    return t;
  }
  // Random values in [-scale, scale], returned through host for the reference.
  ggml_tensor* random(std::vector<int64_t> ne, std::vector<float>& host, float scale = 0.5f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::uniform_real_distribution<float> u(-scale, scale);
    host.resize(n);
    // The generator is a member with a fixed seed and advances across calls, so values repeat from
    // run to run but depend on the order of calls.
    for (float& v : host) v = u(rng_);
    return tensor(std::move(ne), host);
  }

  std::vector<float> compute(ggml_tensor* out, int threads = 2) {
    // Leaves room for 8192 nodes and asks for no gradients. The graph comes from the same context,
    // so every call uses up more of its memory.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx_, 8192, false);
    ggml_build_forward_expand(graph, out);
    ggml_graph_compute_with_ctx(ctx_, graph, threads);
    return read(out);
  }
  static std::vector<float> read(ggml_tensor* t) {
    std::vector<float> host(ggml_nelements(t));
    // Plain F32 data is copied in one go. Other types and non-contiguous views are read element by
    // element in index order, with ne[0] fastest, so callers get the same layout either way.
    if (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)) {
      std::copy_n(static_cast<const float*>(t->data), host.size(), host.data());
    } else {
      for (int64_t i3 = 0, n = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
          for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
            for (int64_t i0 = 0; i0 < t->ne[0]; ++i0, ++n)
              host[n] = ggml_get_f32_nd(t, static_cast<int>(i0), static_cast<int>(i1), static_cast<int>(i2),
                                        static_cast<int>(i3));
    }
    return host;
  }

 private:
  ggml_context* ctx_ = nullptr;
  std::mt19937 rng_{1234};
};

using Mat = std::vector<double>;

// y[o, t] = sum_i w[o * in + i] x[i, t] (+ b[o]); x is [in, T] column-per-frame (ggml layout).
inline Mat ref_linear(const std::vector<float>& w, const std::vector<float>* b, const Mat& x, int in, int out,
                      int t) {
  Mat y(static_cast<size_t>(out) * t);
  for (int f = 0; f < t; ++f)
    for (int o = 0; o < out; ++o) {
      // A null bias counts as zero, which serves projections without one.
      double acc = b != nullptr ? (*b)[o] : 0.0;
      for (int i = 0; i < in; ++i)
        acc += double(w[static_cast<size_t>(o) * in + i]) * x[static_cast<size_t>(f) * in + i];
      y[static_cast<size_t>(f) * out + o] = acc;
    }
  return y;
}

// Normalises each frame over its c channels, dividing the variance by c and adding eps inside the
// root. A constant frame therefore gives zeros, then the bias if there is one.
inline Mat ref_layer_norm(const Mat& x, const std::vector<float>* w, const std::vector<float>* b, int c,
                          int t, double eps) {
  Mat y(x.size());
  for (int f = 0; f < t; ++f) {
    double mean = 0, var = 0;
    for (int i = 0; i < c; ++i) mean += x[f * c + i];
    mean /= c;
    for (int i = 0; i < c; ++i) var += (x[f * c + i] - mean) * (x[f * c + i] - mean);
    var /= c;
    for (int i = 0; i < c; ++i) {
      double v = (x[f * c + i] - mean) / std::sqrt(var + eps);
      if (w != nullptr) v *= (*w)[i];
      if (b != nullptr) v += (*b)[i];
      y[f * c + i] = v;
    }
  }
  return y;
}

inline double silu(double v) {
  return v / (1 + std::exp(-v));
}
inline double sigmoid(double v) {
  return 1 / (1 + std::exp(-v));
}

inline Mat to_mat(const std::vector<float>& v) {
  return Mat(v.begin(), v.end());
}

inline double max_abs_diff(const std::vector<float>& a, const Mat& b) {
  // A size mismatch returns infinity, so a tolerance check fails instead of the loop indexing past
  // the shorter vector.
  if (a.size() != b.size()) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  return max_abs_diff(a, to_mat(b));
}

}  // namespace transcribe::testing_util
