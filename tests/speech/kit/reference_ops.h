#pragma once
// The loops the double-precision family references share: linear and layer-norm over rows,
// the activations, and the 3x3 stride-2 convolutions of the subsampling front over
// channels-first images; and how far a graph's output is from a reference.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct ggml_tensor;

namespace transcribe {
struct ConformerLayerWeights;
struct PreNormBlockWeights;
}  // namespace transcribe

namespace speech_test::ref {

using Rows = std::vector<double>;  // row-major: rows of `width` values

// A tensor's values as doubles (empty for a null tensor); throws when it cannot be read.
std::vector<double> values(const ggml_tensor* t);

// y = W x + b over rows of `in` values; W is [out][in], b may be null.
Rows linear(const Rows& x, int in, int out, const ggml_tensor* w, const ggml_tensor* b = nullptr);
// Over rows of `c` values; b may be null.
Rows layer_norm(const Rows& x, int c, const ggml_tensor* w, const ggml_tensor* b, double eps = 1e-5);

// Rotary embedding in the split-half arrangement, in place over T rows of n_heads * hd.
void rope_split_half(Rows& x, int T, int n_heads, int hd, double base);

double gelu(double v);  // exact, through erf

// Largest difference relative to the reference's largest magnitude (at least 1); infinite
// when the sizes differ.
double max_relative_difference(const std::vector<float>& got, const std::vector<double>& want);

double silu(double v);
double sigmoid(double v);

// The keys query row t attends to: every key, or with `causal` those up to t, the last
// `window` of them when it is positive.
struct KeyRange {
  bool causal = false;
  int window = 0;
};

// Softmax attention of T query rows (nh heads of hd) over T key and value rows of nkv heads,
// each group of nh / nkv query heads reading one.
Rows attend(const Rows& q, const Rows& k, const Rows& v, int T, int nh, int nkv, int hd, KeyRange keys = {});

// One pre-norm block over rows of d: layer norm, self-attention of `heads` heads over every
// row, residual; layer norm, GELU feed-forward of width `ffn`, residual (norms at eps 1e-5).
Rows prenorm_block(Rows x, int d, int heads, int ffn, const transcribe::PreNormBlockWeights& l);

// Decoder input rows of a prompt: the token embeddings (`token_embd`, rows of `width`) with
// the audio rows standing in for the tokens from `prefix` on.
Rows prompt_rows(const ggml_tensor* token_embd, int width, const std::vector<int32_t>& prompt, int prefix,
                 const Rows& audio);

// Channels-first images [C][H][W]; H is time, W frequency. Reads outside are zero.
struct Image {
  int c = 0, h = 0, w = 0;
  std::vector<double> v;
  double& at(int ci, int hi, int wi) { return v[(static_cast<size_t>(ci) * h + hi) * w + wi]; }
  double get(int ci, int hi, int wi) const {
    if (hi < 0 || hi >= h || wi < 0 || wi >= w) return 0.0;
    return v[(static_cast<size_t>(ci) * h + hi) * w + wi];
  }
};

// 3x3, stride 2; `before` zeros before and `after` after each spatial extent. Kernel
// layout [out][in][kh][kw] (full) or [c][kh][kw] (depthwise).
Image conv3x3(const Image& x, const ggml_tensor* kernel, const ggml_tensor* bias, int out_c, bool depthwise,
              int before = 1, int after = 1);
// 1x1 over channels, as many out as in.
Image pointwise(const Image& x, const ggml_tensor* kernel, const ggml_tensor* bias);
void relu(Image& x);

// Relative-position self-attention of a conformer layer over T rows of d, H heads; key j of
// query i reads row (j - i) + center of `table` (rows of d; center -1: T - 1, the table then
// 2T - 1 rows for unlimited context). Keys whose row falls outside the table, or that
// `visible(i, j)` rejects, are masked.
Rows rel_attention(const transcribe::ConformerLayerWeights& w, int d, int H, const Rows& x, const Rows& table,
                   int center = -1, const std::function<bool(int i, int j)>& visible = {});

// The sinusoidal table of relative positions: row j stands for position center - j, sines
// and cosines interleaved.
Rows rel_position_table(int rows, int center, int d);

// The half-step feed-forward of a conformer layer: x + 0.5 * W2 silu(W1 norm(x) + b1) + b2.
Rows conformer_feed_forward(const Rows& x, int d, int ff, const ggml_tensor* nw, const ggml_tensor* nb,
                            const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2,
                            const ggml_tensor* b2);

// The norm inside the convolution module: a layer norm, or with running statistics a batch
// norm (eps 1e-5 either way).
struct ConvModuleNorm {
  const ggml_tensor* weight = nullptr;
  const ggml_tensor* bias = nullptr;
  const ggml_tensor* mean = nullptr;  // null: layer norm
  const ggml_tensor* var = nullptr;
};

// The conformer convolution module over rows of d: pointwise to 2d, GLU, depthwise kernel of K
// with `pad_left` zero rows before and `pad_right` after (-1: (K - 1) / 2 each), the norm,
// SiLU, pointwise.
Rows conv_module(const transcribe::ConformerLayerWeights& w, int d, int K, const Rows& x,
                 const ConvModuleNorm& norm, int pad_left = -1, int pad_right = -1);

}  // namespace speech_test::ref
