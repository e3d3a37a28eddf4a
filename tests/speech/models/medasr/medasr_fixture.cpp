/*
 * Builds a complete miniature MedASR model as a GGUF file and loads it for the tests. `write_gguf`
 * fills a fixture in order: metadata, the mel filterbank and window, then seeded weights for
 * subsampling, encoder blocks and CTC head. Metadata and tensor shapes are derived from the same
 * `TinyMedAsr`, so they agree until the caller's `edit` changes them just before writing.
 * `LoadedMedAsr` hands this writer to the shared loading fixture, which gives the tests a model
 * and a session.
 */
#include "tests/speech/models/medasr/medasr_fixture.h"

#include <cmath>

namespace medasr_test {

// Returns the result of writing the file. The values are deterministic: the same `m` and `edit`
// give the same model each time.
bool write_gguf(const TinyMedAsr& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit) {
  speech_test::GgufFixture g;
  g.set_str("general.architecture", "medasr");
  g.set_str_array("general.languages", {"en"});
  g.set_str("tokenizer.ggml.model", "unigram");
  // A piece's position is its CTC class, so the list must stay `kVocab` entries long with the
  // blank first, in line with `blank_id` below.
  g.set_str_array("tokenizer.ggml.tokens", {"<blank>", "<s>", "</s>", "<unk>",
                                            "\xE2\x96\x81"
                                            "x",
                                            "y",
                                            "\xE2\x96\x81"
                                            "z",
                                            "w"});
  g.set_u32("stt.medasr.encoder.n_layers", static_cast<uint32_t>(m.n_layers));
  g.set_u32("stt.medasr.encoder.hidden", static_cast<uint32_t>(m.hidden));
  g.set_u32("stt.medasr.encoder.n_heads", static_cast<uint32_t>(m.n_heads));
  g.set_u32("stt.medasr.encoder.n_kv_heads", static_cast<uint32_t>(m.n_heads));
  // Deliberately different from hidden / n_heads, which is 16 / 2 = 8 by default: the loader must
  // not depend on this key.
  g.set_u32("stt.medasr.encoder.head_dim", 99);
  g.set_u32("stt.medasr.encoder.intermediate", static_cast<uint32_t>(m.intermediate));
  g.set_str("stt.medasr.encoder.hidden_act", "silu");
  g.set_u32("stt.medasr.encoder.conv_kernel", static_cast<uint32_t>(m.conv_kernel));
  g.set_f32("stt.medasr.encoder.conv_residual_w0", 1.0f);
  g.set_f32("stt.medasr.encoder.conv_residual_w1", 1.0f);
  g.set_f32("stt.medasr.encoder.ff_residual_w0", 1.0f);
  // At its default of 0.5 this differs from the three residual weights above, so a graph that left
  // it out would miss the reference logits.
  g.set_f32("stt.medasr.encoder.ff_residual_w1", m.ff_w1);
  g.set_f32("stt.medasr.encoder.layer_norm_eps", 1e-5f);
  g.set_u32("stt.medasr.encoder.max_pos_emb", static_cast<uint32_t>(m.max_pos_emb));
  g.set_f32("stt.medasr.encoder.batch_norm_momentum", 0.1f);
  g.set_f32("stt.medasr.encoder.rope_theta", 10000.0f);
  g.set_str("stt.medasr.encoder.rope_type", "default");
  g.set_u32("stt.medasr.encoder.num_mel_bins", static_cast<uint32_t>(m.num_mels));
  g.set_u32("stt.medasr.encoder.sub_kernel", static_cast<uint32_t>(m.sub_kernel));
  // Stride 2 and two layers are fixed here instead of coming from `m`, because the loader accepts
  // no other subsampling shape.
  g.set_u32("stt.medasr.encoder.sub_stride", 2);
  g.set_u32("stt.medasr.encoder.sub_channels", static_cast<uint32_t>(m.sub_channels));
  g.set_u32("stt.medasr.encoder.sub_n_layers", 2);
  g.set_u32("stt.medasr.ctc.vocab_size", kVocab);
  g.set_u32("stt.medasr.ctc.blank_id", 0);
  g.set_str("stt.frontend.type", "logmel");
  g.set_u32("stt.frontend.sample_rate", 16000);
  g.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(m.num_mels));
  g.set_u32("stt.frontend.n_fft", static_cast<uint32_t>(m.n_fft));
  g.set_u32("stt.frontend.win_length", static_cast<uint32_t>(m.win_length));
  g.set_u32("stt.frontend.hop_length", static_cast<uint32_t>(m.hop_length));
  g.set_str("stt.frontend.window", "hann");
  g.set_str("stt.frontend.normalize", "none");
  g.set_str("stt.frontend.pad_mode", "none");
  g.set_str("stt.frontend.mel_norm", "none");
  g.set_f32("stt.frontend.log_clamp_min", 1e-6f);
  g.set_f32("stt.frontend.mel_lower_hz", 125.0f);
  g.set_f32("stt.frontend.mel_upper_hz", 7500.0f);

  // A real FFT of `n_fft` points has n_fft / 2 + 1 distinct bins: 64 gives 33.
  const int64_t bins = m.n_fft / 2 + 1;
  std::vector<float> fb = speech_test::seeded_floats(static_cast<size_t>(bins * m.num_mels), 4);
  // Filter weights must not be negative, or a mel energy could fall below zero and end up at the
  // log clamp.
  for (float& v : fb) v = std::fabs(v);
  g.add_f32_tensor_values("frontend.mel_filterbank", {m.num_mels, bins}, fb);
  std::vector<float> window(static_cast<size_t>(m.win_length));
  // Symmetric Hann window: dividing by win_length - 1 makes both the first and the last sample 0.
  // It needs a window longer than one sample.
  for (int i = 0; i < m.win_length; ++i)
    window[static_cast<size_t>(i)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (m.win_length - 1)));
  g.add_f32_tensor_values("frontend.window", {m.win_length}, window);
  const int64_t d = m.hidden;
  const int64_t ff = m.intermediate;
  // Each tensor takes the next seed, so no two share their values by construction. Adding or
  // removing a tensor in the middle changes the random values of all that follow it, and with them
  // what the model decodes.
  uint32_t seed = 60;
  // Weight shapes give the input width before the output width, and convolutions put the kernel
  // size in front of both.
  g.add_f32_tensor("enc.subsampling.dense_0.weight", {m.num_mels, d}, seed++);
  g.add_f32_tensor("enc.subsampling.dense_0.bias", {d}, seed++);
  g.add_f32_tensor("enc.subsampling.conv_0.weight", {m.sub_kernel, d, d}, seed++);
  g.add_f32_tensor("enc.subsampling.conv_0.bias", {d}, seed++);
  g.add_f32_tensor("enc.subsampling.conv_1.weight", {m.sub_kernel, d, m.sub_channels}, seed++);
  g.add_f32_tensor("enc.subsampling.conv_1.bias", {m.sub_channels}, seed++);
  g.add_f32_tensor("enc.subsampling.dense_1.weight", {m.sub_channels, d}, seed++);
  g.add_f32_tensor("enc.subsampling.dense_1.bias", {d}, seed++);
  // With `n_layers` 0 no block is written and the subsampling feeds the output norm directly; the
  // graph test relies on this.
  for (int i = 0; i < m.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    g.add_f32_tensor(p + "norm_ff1.weight", {d}, seed++);
    g.add_f32_tensor(p + "ff1_up.weight", {d, ff}, seed++);
    g.add_f32_tensor(p + "ff1_down.weight", {ff, d}, seed++);
    g.add_f32_tensor(p + "norm_attn.weight", {d}, seed++);
    for (const char* name : {"attn_q", "attn_k", "attn_v", "attn_o"})
      g.add_f32_tensor(p + name + ".weight", {d, d}, seed++);
    g.add_f32_tensor(p + "norm_conv.weight", {d}, seed++);
    // Twice the channels come out because a gated unit halves them again before the depthwise
    // convolution, which has one filter for each of the `d` channels.
    g.add_f32_tensor(p + "conv_pointwise1.weight", {1, d, 2 * d}, seed++);
    g.add_f32_tensor(p + "conv_depthwise.weight", {m.conv_kernel, 1, d}, seed++);
    g.add_f32_tensor(p + "conv_pointwise2.weight", {1, d, d}, seed++);
    g.add_f32_tensor(p + "conv_bn.weight", {d}, seed++);
    g.add_f32_tensor(p + "conv_bn.bias", {d}, seed++);
    g.add_f32_tensor(p + "conv_bn.running_mean", {d}, seed++);
    std::vector<float> var = speech_test::seeded_floats(static_cast<size_t>(d), seed++);
    // Batch norm divides by the square root of the variance, so it is kept at 0.5 or more.
    for (float& v : var) v = std::fabs(v) + 0.5f;
    g.add_f32_tensor_values(p + "conv_bn.running_var", {d}, var);
    g.add_f32_tensor(p + "norm_ff2.weight", {d}, seed++);
    g.add_f32_tensor(p + "ff2_up.weight", {d, ff}, seed++);
    g.add_f32_tensor(p + "ff2_down.weight", {ff, d}, seed++);
    g.add_f32_tensor(p + "norm_post.weight", {d}, seed++);
  }
  g.add_f32_tensor("enc.out_norm.weight", {d}, seed++);
  g.add_f32_tensor("ctc.proj.weight", {1, d, kVocab}, seed++);
  std::vector<float> bias = speech_test::seeded_floats(kVocab, seed++);
  // Lowering the bias by 2 multiplies the blank's odds by about 0.14.
  bias[0] -= 2.0f;  // random weights favour the blank less
  g.add_f32_tensor_values("ctc.proj.bias", {kVocab}, bias);
  // Running last lets an edit remove or replace anything set above.
  if (edit) edit(g);
  return g.write(path);
}

// The writer captures `m` and `edit` by reference, and both may be temporaries, so it must not be
// called once construction is over.
LoadedMedAsr::LoadedMedAsr(const TinyMedAsr& m, const std::function<void(speech_test::GgufFixture&)>& edit)
    : LoadedFixture(
          "tiny-medasr.gguf", [&](const std::string& p) { return write_gguf(m, p, edit); },
          [](transcribe_session_params& sp) { sp.n_threads = 2; }) {}

}  // namespace medasr_test
