// Moonshine and streaming Moonshine models with random weights at the size of the catalog's
// moonshine-base (61M parameters: width 416, 8 heads, 8 + 8 layers, feed-forward 1664,
// stem 416/832/416 with kernels 127/7/3 and strides 64/3/2, 32768 tokens, 194 positions) and
// moonshine-streaming-small (about 123M: width 640, 10 heads of 64, 6 + 6 layers,
// feed-forward 2560, 80-sample frames, windows of 16 left and 4 right frames, 32768 tokens,
// 2048 positions), transcribing 30 s of audio on the CPU.
//
//   moonshine_bench [moonshine|streaming] [q8_0|f16] [threads]   (MOONSHINE_BENCH_RUNS, default 2)
//
// One configuration per process, so that the peak resident memory is that run's. Prints
// encoder time, decode time per token, real-time factor, peak memory, the encoder's
// achieved GFLOP/s and ggml's own matrix-product peak measured in the same run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/speech/kit/bench_session.h"
#include "bench/speech/kit/graph_measure.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/moonshine/graphs.h"
#include "speech/models/moonshine/model.h"
#include "speech/models/moonshine_streaming/graphs.h"
#include "speech/models/moonshine_streaming/model.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace {

// Sets both the number of samples generated and the divisor of the real-time factor, so the two
// stay in step when it changes.
constexpr double kAudioSeconds = 30.0;
// Shared by the tokenizer's piece list, the token embedding, the streaming output matrix and the
// vocab_size key, which must all agree in one model file.
constexpr int kVocab = 32768;

// Collects the keys and tensors of one model file. Each random tensor takes the next seed, so the
// weights repeat from process to process as long as the calls keep their order; inserting a tensor
// changes the values of every random one after it.
class Writer {
 public:
  explicit Writer(int matrix_type) : matrix_type_(matrix_type) {}
  speech_test::GgufFixture& g() { return g_; }
  // The values are always drawn as floats, one per element of the shape, and handed over with the
  // storage type wanted in the file.
  void tensor(const std::string& name, std::vector<int64_t> ne, int type, float scale = 0.05f) {
    size_t n = 1;
    for (int64_t x : ne) n *= static_cast<size_t>(x);
    std::vector<float> v = speech_test::seeded_floats(n, seed_++);
    for (float& x : v) x *= scale;
    g_.add_tensor_values(name, ne, type, v);
  }
  // Only these tensors follow the quantisation under test. Their first dimension is the row length
  // and must divide into Q8_0 blocks of 32 values: 416 is 13 blocks, 1664 is 52, 640 is 20 and
  // 2560 is 80.
  void matrix(const std::string& name, std::vector<int64_t> ne) { tensor(name, std::move(ne), matrix_type_); }
  void vector(const std::string& name, int64_t n, float scale = 0.05f) {
    tensor(name, {n}, GGML_TYPE_F32, scale);
  }
  // Uses no seed, so adding or removing a norm leaves the random tensors unchanged.
  void ones(const std::string& name, int64_t n) {
    g_.add_tensor_values(name, {n}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(n), 1.0f));
  }

 private:
  speech_test::GgufFixture g_;
  int matrix_type_;
  uint32_t seed_ = 1;
};

void add_tokenizer(speech_test::GgufFixture& g) {
  std::vector<std::string> pieces(kVocab);
  // Every id gets a distinct piece. The hex escape ends before the "w" only because that letter is
  // no hex digit; a letter from a to f there would be read as part of the escape.
  for (int i = 0; i < kVocab; ++i) pieces[static_cast<size_t>(i)] = "\xE2\x96\x81w" + std::to_string(i);
  g.set_str("tokenizer.ggml.model", "unigram");
  g.set_str_array("tokenizer.ggml.tokens", pieces);
  g.set_i32_array("tokenizer.ggml.token_type", std::vector<int32_t>(kVocab, 1));
}

// Keys and values of the cross attention are D by D too, so the encoder must put out rows of the
// decoder's width; both models pass one width to both stacks.
void add_decoder(Writer& w, int64_t D, int64_t G, int layers) {
  w.matrix("dec.token_embd.weight", {D, kVocab});
  w.ones("dec.final_norm.weight", D);
  for (int i = 0; i < layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    w.ones(p + "norm_self.weight", D);
    for (const char* m : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q",
                          "cross_attn.k", "cross_attn.v", "cross_attn.out"})
      w.matrix(p + m + ".weight", {D, D});
    w.ones(p + "norm_cross.weight", D);
    w.ones(p + "norm_ffn.weight", D);
    // fc1 puts out 2 * G values while fc2 reads G, the shape of a gated feed-forward where one
    // half scales the other. With G = 1664 that is 3328 out and 1664 in. The encoder's
    // feed-forward has no such doubling.
    w.matrix(p + "ffn.fc1.weight", {D, 2 * G});
    w.vector(p + "ffn.fc1.bias", 2 * G);
    w.matrix(p + "ffn.fc2.weight", {G, D});
    w.vector(p + "ffn.fc2.bias", D);
  }
}

void add_encoder_layers(Writer& w, int64_t d, int64_t attn, int64_t F, int layers) {
  for (int i = 0; i < layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    w.ones(p + "norm_attn.weight", d);
    w.matrix(p + "attn.q.weight", {d, attn});
    w.matrix(p + "attn.k.weight", {d, attn});
    w.matrix(p + "attn.v.weight", {d, attn});
    w.matrix(p + "attn.out.weight", {attn, d});
    w.ones(p + "norm_ffn.weight", d);
    w.matrix(p + "ffn.fc1.weight", {d, F});
    w.vector(p + "ffn.fc1.bias", F);
    w.matrix(p + "ffn.fc2.weight", {F, d});
    w.vector(p + "ffn.fc2.bias", d);
  }
}

// The keys both families read alike under `k` ("stt.<family>."): the two stacks' sizes
// (head_dim only when given), their activations, the decoder's vocabulary, position cap and
// special tokens, and the raw 16 kHz input.
void add_common_keys(speech_test::GgufFixture& g, const std::string& k, int64_t L, int64_t d, int heads,
                     int head_dim, int64_t F, int positions) {
  for (const char* part : {"encoder.", "decoder."}) {
    g.set_u32(k + part + "n_layers", L);
    g.set_u32(k + part + "d_model", d);
    g.set_u32(k + part + "n_heads", heads);
    // The base model passes 0 and leaves the key out, its 8 heads splitting 416 into 52 each; the
    // streaming model states 64, and 10 * 64 gives its width of 640.
    if (head_dim > 0) g.set_u32(k + part + "head_dim", head_dim);
    g.set_u32(k + part + "ffn_dim", F);
  }
  g.set_str(k + "encoder.activation", "gelu");
  g.set_str(k + "decoder.activation", "silu");
  g.set_u32(k + "decoder.vocab_size", kVocab);
  g.set_u32(k + "decoder.max_position_embeddings", positions);
  for (const char* id : {"bos_token_id", "decoder_start_token_id"}) g.set_u32(k + id, 1);
  g.set_u32(k + "eos_token_id", 2);
  g.set_u32(k + "pad_token_id", 0);
  g.set_str("stt.frontend.type", "raw");
  g.set_u32("stt.frontend.sample_rate", 16000);
}

bool write_moonshine_base(const std::string& path, int matrix_type) {
  Writer w(matrix_type);
  auto& g = w.g();
  // L counts the layers of each stack, so the file holds 8 encoder and 8 decoder layers.
  const int64_t d = 416, F = 1664, L = 8;
  g.set_str("general.architecture", "moonshine");
  add_tokenizer(g);
  const std::string k = "stt.moonshine.";
  add_common_keys(g, k, L, d, 8, 0, F, 194);
  g.set_u32_array(k + "conv_stem.channels", {416, 832, 416});
  g.set_u32_array(k + "conv_stem.kernel_sizes", {127, 7, 3});
  g.set_u32_array(k + "conv_stem.strides", {64, 3, 2});
  // The stem's kernels stay F16 whatever the run's type, because their rows are the kernel widths
  // 127, 7 and 3, which do not fill blocks of 32.
  w.tensor("enc.conv.0.weight", {127, 1, 416}, GGML_TYPE_F16);
  w.tensor("enc.conv.1.weight", {7, 416, 832}, GGML_TYPE_F16);
  w.vector("enc.conv.1.bias", 832);
  w.tensor("enc.conv.2.weight", {3, 832, 416}, GGML_TYPE_F16);
  w.vector("enc.conv.2.bias", 416);
  w.ones("enc.conv.norm.weight", d);
  w.vector("enc.conv.norm.bias", d);
  w.ones("enc.final_norm.weight", d);
  add_encoder_layers(w, d, d, F, L);
  add_decoder(w, d, F, L);
  return g.write(path);
}

bool write_streaming_small(const std::string& path, int matrix_type) {
  Writer w(matrix_type);
  auto& g = w.g();
  const int64_t d = 640, F = 2560, L = 6, W = 80, P = 2048;
  g.set_str("general.architecture", "moonshine_streaming");
  add_tokenizer(g);
  const std::string k = "stt.moonshine_streaming.";
  add_common_keys(g, k, L, d, 10, 64, F, P);
  // 5 ms at 16 kHz is 80 samples, so this value and frame_len have to change together.
  g.set_f32(k + "encoder.frame_ms", 5.0f);
  g.set_u32(k + "encoder.frame_len", W);
  std::vector<uint32_t> windows;
  // One left and right pair per encoder layer, laid out flat: 6 layers give 12 numbers.
  for (int i = 0; i < L; ++i) windows.insert(windows.end(), {16, 4});
  g.set_u32_array(k + "encoder.sliding_windows", windows);
  g.add_tensor_values("enc.embedder.comp.log_k", {1}, GGML_TYPE_F32, {0.0f});
  w.tensor("enc.embedder.linear.weight", {W, d}, GGML_TYPE_F16);  // 80-wide rows take no Q8_0 blocks
  w.tensor("enc.embedder.conv1.weight", {5, d, 2 * d}, GGML_TYPE_F16);
  w.vector("enc.embedder.conv1.bias", 2 * d);
  w.tensor("enc.embedder.conv2.weight", {5, 2 * d, d}, GGML_TYPE_F16);
  w.vector("enc.embedder.conv2.bias", d);
  w.ones("enc.final_norm.weight", d);
  add_encoder_layers(w, d, d, F, L);
  // P is both the column count here and the position cap written in the keys.
  w.matrix("adapter.pos_emb.weight", {d, P});
  add_decoder(w, d, F, L);
  // Only the streaming file carries a separate output matrix.
  w.matrix("dec.lm_head.weight", {d, kVocab});
  return g.write(path);
}

// The fixed seed gives every run and every configuration the same samples.
std::vector<float> test_audio(size_t n) {
  std::vector<float> noise = speech_test::seeded_floats(n, 21);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = 0.05f * noise[i];
  return out;
}

// Counts operations from tensor shapes alone: the context is created without tensor data and the
// graph is never computed. The flag must match the loaded model, since it picks the type the
// pointer is cast to.
double encoder_flops(const transcribe_model* model, bool streaming, int32_t n_samples) {
  ggml_init_params gp{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  double flops = 0.0;
  if (streaming) {
    const auto& m = *static_cast<const transcribe::moonshine_streaming::MoonshineStreamingModel*>(model);
    const auto g =
        transcribe::moonshine_streaming::build_encoder_graph(ctx, m.weights, m.hparams, n_samples, true);
    // Counted before the context is freed, because the graph lives inside it.
    flops = speech_bench::graph_flops(g.graph);
  } else {
    const auto& m = *static_cast<const transcribe::moonshine::MoonshineModel*>(model);
    const auto g = transcribe::moonshine::build_encoder_graph(ctx, m.weights, m.hparams, n_samples, true);
    flops = speech_bench::graph_flops(g.graph);
  }
  ggml_free(ctx);
  return flops;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string family = argc > 1 ? argv[1] : "moonshine";
  const std::string quant = argc > 2 ? argv[2] : "q8_0";
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  // Any other family name selects the base model, and any quantisation name but f16 selects Q8_0.
  const bool streaming = family == "streaming";
  const ggml_type type = quant == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
  speech_bench::log_errors_and_threads();

  speech_test::TempDir dir;
  const std::string path = dir.file("model.gguf");
  transcribe_model* model = nullptr;
  transcribe_session* session = speech_bench::open_written_model(
      "moonshine", path,
      [&] { return streaming ? write_streaming_small(path, type) : write_moonshine_base(path, type); }, false,
      threads, &model);
  if (session == nullptr) return 1;
  const std::vector<float> audio = test_audio(static_cast<size_t>(kAudioSeconds * 16000));

  const int runs = speech_bench::timed_runs("MOONSHINE_BENCH_RUNS");
  // Larger than any real run, so the first counted pass replaces it.
  double best_total = 1e30;
  int64_t encode_us = 0, decode_us = 0;
  int32_t tokens = 0;
  // Pass 0 is a warm-up whose time is dropped; with runs = 2 the loop makes three passes and
  // compares the last two.
  for (int i = 0; i < runs + 1; ++i) {
    transcribe_status st = TRANSCRIBE_OK;
    const double total = speech_bench::timed_run("moonshine", session, audio, st);
    if (total < 0.0) return 1;
    // The stage times and token count are taken from the same pass as the best total, so the
    // printed figures belong to one run.
    if (i > 0 && total < best_total) {
      best_total = total;
      encode_us = session->encode_us;
      decode_us = session->decode_us;
      // The base model's count is the decoder cache's fill position after the run; that cast is
      // valid only for a non-streaming session.
      tokens = streaming ? transcribe_n_tokens(session)
                         : static_cast<transcribe::moonshine::MoonshineSession*>(session)->kv.n_past;
    }
  }

  const int32_t frame = streaming ? 80 : 1;
  // Rounds the sample count up to whole frames: 480000 samples are already 6000 frames of 80,
  // while 480001 would become 480080. A frame of 1 leaves the count as it is.
  const int32_t n = static_cast<int32_t>((audio.size() + frame - 1) / frame * frame);
  const double flops = encoder_flops(model, streaming, n);
  const double enc_s = static_cast<double>(encode_us) / 1e6;
  const double achieved = flops / enc_s / 1e9;
  // The weight shape is the same for both models, so their ratios are measured against a common
  // product in the run's own type.
  const double peak = speech_bench::matmul_peak_gflops(type, threads, 2048, 2048, 1024);
  // The real-time factor divides the whole best pass by the audio length, so 3 s for 30 s of audio
  // prints 0.1. A pass without tokens prints 0 ms per token instead of dividing by zero.
  std::printf(
      "model=%s quant=%s threads=%d encoder=%.3f s decode=%.3f s (%.2f ms/token over %d tokens) rtf=%.4f "
      "peak_rss=%.0f MiB encoder=%.1f GFLOP (%.1f GFLOP/s) ggml_matmul_peak=%.1f GFLOP/s ratio=%.2f\n",
      streaming ? "moonshine-streaming-small" : "moonshine-base", quant.c_str(), threads, enc_s,
      static_cast<double>(decode_us) / 1e6,
      tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / tokens : 0.0, tokens, best_total / kAudioSeconds,
      speech_bench::peak_rss_mib(), flops / 1e9, achieved, peak, achieved / peak);
  // The session was opened on the model, so it is released first.
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
