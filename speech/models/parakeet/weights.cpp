/*
 * Fills ParakeetWeights with pointers to the tensors of a loaded ggml context, looking each up by
 * name and checking its type and shape against the hyperparameters. The binders share one
 * TensorLookup whose ok flag collects failures, so they don't test single results;
 * load_parakeet_tensors checks the flag between stages and at the end. The subsampling stage and
 * the layers come first, then either the CTC head or the transducer, then the optional prompt and
 * speaker parts. Hyperparameters must be complete beforehand, except ctc_vocab, which is read from
 * the CTC head.
 */
#include "speech/models/parakeet/weights.h"

#include <cstdio>
#include <initializer_list>

#include "ggml.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/weights.h"

namespace transcribe::parakeet {
namespace {

constexpr const char* kFamily = "parakeet";

// Formats the index into the pattern and then appends the suffix, so only the prefix is bound by
// the buffer size. indexed("pred.lstm.%d.", 1, "Wx") gives "pred.lstm.1.Wx".
std::string indexed(const char* pattern, int index, const char* suffix) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, pattern, index);
  return std::string(buffer) + suffix;
}

// Shapes are in ggml order, fastest dimension first: kernel width and height, input channels,
// output channels. Convolutions 2 and 5 have one input channel per filter, which makes them
// depthwise; 3 and 6 are the 1x1 convolutions that mix channels.
void bind_pre_encode(TensorLookup& t, const ParakeetHparams& hp, PreEncodeWeights& w) {
  const int64_t c = hp.subsampling_channels;
  const int64_t d = hp.d_model;
  w.conv0_w = t.get("enc.pre_encode.conv.0.weight", kConvTypes, {3, 3, 1, c});
  w.conv2_w = t.get("enc.pre_encode.conv.2.weight", kConvTypes, {3, 3, 1, c});
  w.conv5_w = t.get("enc.pre_encode.conv.5.weight", kConvTypes, {3, 3, 1, c});
  w.conv3_w = t.get("enc.pre_encode.conv.3.weight", kConvTypes, {1, 1, c, c});
  w.conv6_w = t.get("enc.pre_encode.conv.6.weight", kConvTypes, {1, 1, c, c});
  w.conv0_b = t.get("enc.pre_encode.conv.0.bias", kF32Types, {c});
  w.conv2_b = t.get("enc.pre_encode.conv.2.bias", kF32Types, {c});
  w.conv3_b = t.get("enc.pre_encode.conv.3.bias", kF32Types, {c});
  w.conv5_b = t.get("enc.pre_encode.conv.5.bias", kF32Types, {c});
  w.conv6_b = t.get("enc.pre_encode.conv.6.bias", kF32Types, {c});
  // The projection takes channels and remaining mel bins flattened together: 256 channels with 16
  // bins would need an input width of 4096.
  w.out_w = t.get("enc.pre_encode.out.weight", kMatrixTypes, {c * pre_encode_bins(hp), d});
  w.out_b = t.get("enc.pre_encode.out.bias", kF32Types, {d});
}

void bind_layer(TensorLookup& t, const ParakeetHparams& hp, int l, ParakeetLayerWeights& lw) {
  const int64_t d = hp.d_model;
  const int64_t f = hp.d_ff;
  // Width of one attention head, such as 1024 / 8 = 128. The two position biases hold one such
  // vector per head.
  const int64_t hd = hp.d_model / hp.n_heads;
  const int64_t h = hp.n_heads;
  const int64_t k = hp.conv_kernel;
  auto name = [l](const char* suffix) { return indexed("enc.blocks.%d.", l, suffix); };
  ConformerLayerWeights& b = lw.block;
  b.ff1_norm_w = t.get(name("norm_ff1.weight"), kF32Types, {d});
  b.ff1_norm_b = t.get(name("norm_ff1.bias"), kF32Types, {d});
  b.att_norm_w = t.get(name("norm_attn.weight"), kF32Types, {d});
  b.att_norm_b = t.get(name("norm_attn.bias"), kF32Types, {d});
  b.conv_norm_w = t.get(name("norm_conv.weight"), kF32Types, {d});
  b.conv_norm_b = t.get(name("norm_conv.bias"), kF32Types, {d});
  b.ff2_norm_w = t.get(name("norm_ff2.weight"), kF32Types, {d});
  b.ff2_norm_b = t.get(name("norm_ff2.bias"), kF32Types, {d});
  b.final_norm_w = t.get(name("norm_out.weight"), kF32Types, {d});
  b.final_norm_b = t.get(name("norm_out.bias"), kF32Types, {d});
  b.ff1_w1 = t.get(name("ff1.linear1.weight"), kMatrixTypes, {d, f});
  b.ff2_w1 = t.get(name("ff2.linear1.weight"), kMatrixTypes, {d, f});
  b.ff1_w2 = t.get(name("ff1.linear2.weight"), kMatrixTypes, {f, d});
  b.ff2_w2 = t.get(name("ff2.linear2.weight"), kMatrixTypes, {f, d});
  b.q_w = t.get(name("attn.linear_q.weight"), kMatrixTypes, {d, d});
  b.k_w = t.get(name("attn.linear_k.weight"), kMatrixTypes, {d, d});
  b.v_w = t.get(name("attn.linear_v.weight"), kMatrixTypes, {d, d});
  b.out_w = t.get(name("attn.linear_out.weight"), kMatrixTypes, {d, d});
  b.pos_w = t.get(name("attn.linear_pos.weight"), kMatrixTypes, {d, d});
  b.pos_bias_u = t.get(name("attn.pos_bias_u"), kF32Types, {hd, h});
  b.pos_bias_v = t.get(name("attn.pos_bias_v"), kF32Types, {hd, h});
  // Doubles the channels for the gated linear unit of a conformer, which halves them again; the
  // depthwise kernel that follows is therefore sized for d.
  b.pw1_w = t.get(name("conv.pointwise1.weight"), kConvTypes, {1, d, 2 * d});
  b.dw_w = t.get(name("conv.depthwise.weight"), kConvTypes, {k, 1, d});
  b.pw2_w = t.get(name("conv.pointwise2.weight"), kConvTypes, {1, d, d});
  // Both norm types store scale and shift under the bn names, so these are bound before the type
  // is considered.
  lw.bn_weight = t.get(name("conv.bn.weight"), kF32Types, {d});
  lw.bn_bias = t.get(name("conv.bn.bias"), kF32Types, {d});
  // Batch norm also needs its running statistics. For layer norm the block's fields alias the two
  // tensors just bound, and the running ones stay null.
  if (hp.conv_norm_type == ConvNormType::batch_norm) {
    lw.bn_running_mean = t.get(name("conv.bn.running_mean"), kF32Types, {d});
    lw.bn_running_var = t.get(name("conv.bn.running_var"), kF32Types, {d});
  } else {
    b.conv_ln_w = lw.bn_weight;
    b.conv_ln_b = lw.bn_bias;
  }
  // Without use_bias these pointers keep their null default. The norm biases and the attention
  // position biases above are required either way.
  if (hp.use_bias) {
    b.ff1_b1 = t.get(name("ff1.linear1.bias"), kF32Types, {f});
    b.ff2_b1 = t.get(name("ff2.linear1.bias"), kF32Types, {f});
    b.ff1_b2 = t.get(name("ff1.linear2.bias"), kF32Types, {d});
    b.ff2_b2 = t.get(name("ff2.linear2.bias"), kF32Types, {d});
    b.q_b = t.get(name("attn.linear_q.bias"), kF32Types, {d});
    b.k_b = t.get(name("attn.linear_k.bias"), kF32Types, {d});
    b.v_b = t.get(name("attn.linear_v.bias"), kF32Types, {d});
    b.out_b = t.get(name("attn.linear_out.bias"), kF32Types, {d});
    b.dw_b = t.get(name("conv.depthwise.bias"), kF32Types, {d});
    b.pw2_b = t.get(name("conv.pointwise2.bias"), kF32Types, {d});
    b.pw1_b = t.get(name("conv.pointwise1.bias"), kF32Types, {2 * d});
  }
}

// The class count isn't known from the hyperparameters, so the head is first fetched without a
// shape check and its third dimension read. The checked lookup then verifies type, kernel width,
// d_model and a bias of the same length.
transcribe_status bind_ctc(ggml_context* ctx, TensorLookup& t, ParakeetHparams& hp, ParakeetWeights& w) {
  ggml_tensor* head = find_weight(ctx, "head.ctc.weight");
  if (head == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The class count sizes every later CTC buffer: keep it within 32 bits.
  if (head->ne[2] <= 1 || head->ne[2] > INT32_MAX) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
               static_cast<long long>(head->ne[2]));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t n = head->ne[2];
  w.ctc_w = t.get("head.ctc.weight", kMatrixTypes, {1, hp.d_model, n});
  w.ctc_b = t.get("head.ctc.bias", kF32Types, {n});
  hp.ctc_vocab = static_cast<int32_t>(n);
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Binds the prediction network and the joint. Each LSTM matrix is 4 * p wide on its output side
// because the four gate parts are stacked in one tensor: p = 640 gives {640, 2560}.
void bind_transducer(TensorLookup& t, const ParakeetHparams& hp, ParakeetWeights& w) {
  const int64_t p = hp.pred_hidden;
  const int64_t v = hp.pred_vocab;
  const int64_t j = hp.joint_hidden;
  const int64_t x = hp.joint_num_extra_outputs;
  w.pred_embed = t.get("pred.embed.weight", kMatrixTypes, {p, v});
  w.lstm.resize(static_cast<size_t>(hp.pred_n_layers));
  for (int l = 0; l < hp.pred_n_layers; ++l) {
    w.lstm[l].wx = t.get(indexed("pred.lstm.%d.", l, "Wx"), kMatrixTypes, {p, 4 * p});
    w.lstm[l].wh = t.get(indexed("pred.lstm.%d.", l, "Wh"), kMatrixTypes, {p, 4 * p});
    w.lstm[l].bias = t.get(indexed("pred.lstm.%d.", l, "bias"), kF32Types, {4 * p});
  }
  w.joint_enc_w = t.get("joint.enc.weight", kMatrixTypes, {hp.d_model, j});
  w.joint_pred_w = t.get("joint.pred.weight", kMatrixTypes, {p, j});
  w.joint_enc_b = t.get("joint.enc.bias", kF32Types, {j});
  w.joint_pred_b = t.get("joint.pred.bias", kF32Types, {j});
  // The joint scores v vocabulary entries plus x extra outputs in one vector, so weight and bias
  // must agree on v + x.
  w.joint_out_w = t.get("joint.out.weight", kMatrixTypes, {j, v + x});
  w.joint_out_b = t.get("joint.out.bias", kF32Types, {v + x});
}

// Appends one kernel per listed layer, followed directly by its background counterpart if the
// model has them. Appending relies on the list having been emptied by the loader.
void bind_speaker_kernels(TensorLookup& t, const ParakeetHparams& hp, ParakeetWeights& w) {
  const int64_t d = hp.d_model;
  for (int32_t layer : hp.spk_kernel_layers) {
    for (bool background : {false, true}) {
      if (background && !hp.add_bg_spk_kernel) continue;
      const char* pattern = background ? "enc.bg_spk_kernel.%d." : "enc.spk_kernel.%d.";
      SpeakerKernel k;
      k.layer = layer;
      k.background = background;
      k.w0 = t.get(indexed(pattern, layer, "0.weight"), kMatrixTypes, {d, d});
      k.w3 = t.get(indexed(pattern, layer, "3.weight"), kMatrixTypes, {d, d});
      k.b0 = t.get(indexed(pattern, layer, "0.bias"), kF32Types, {d});
      k.b3 = t.get(indexed(pattern, layer, "3.bias"), kF32Types, {d});
      w.speaker_kernels.push_back(k);
    }
  }
}

}  // namespace

// The padding choice follows the attention style and changes how many bins survive, so it has to
// agree with the causal setting used when the graph is built.
int32_t pre_encode_bins(const ParakeetHparams& hp) {
  return subsample_thrice(hp.num_mels, hp.att_context_style == AttContextStyle::chunked_limited);
}

transcribe_status load_parakeet_tensors(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Drops everything from an earlier load, so optional tensors absent from this model read as null
  // and the kernel list starts empty.
  w = ParakeetWeights{};
  TensorLookup t{ctx, kFamily};
  bind_pre_encode(t, hp, w.pre_encode);
  w.layers.resize(static_cast<size_t>(hp.n_layers));
  // Stops after the first layer with a failed lookup, which keeps one bad file from reporting the
  // same problem for every layer.
  for (int l = 0; l < hp.n_layers && t.ok; ++l) bind_layer(t, hp, l, w.layers[l]);
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (hp.head_kind == ParakeetHeadKind::ctc) {
    const transcribe_status st = bind_ctc(ctx, t, hp, w);
    if (st != TRANSCRIBE_OK) return st;
  } else {
    bind_transducer(t, hp, w);
  }
  if (hp.has_prompts()) {
    const int64_t d = hp.d_model;
    const int64_t hidden = hp.prompt_hidden;
    // Input is the encoder frame joined with the one-hot prompt vector: d = 1024 with 128 prompts
    // gives 1152.
    w.prompt_w0 = t.get("prompt.mlp.0.weight", kMatrixTypes, {d + hp.num_prompts, hidden});
    w.prompt_b0 = t.get("prompt.mlp.0.bias", kF32Types, {hidden});
    w.prompt_w2 = t.get("prompt.mlp.2.weight", kMatrixTypes, {hidden, d});
    w.prompt_b2 = t.get("prompt.mlp.2.bias", kF32Types, {d});
  }
  if (hp.has_spk_kernels()) bind_speaker_kernels(t, hp, w);
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::parakeet
