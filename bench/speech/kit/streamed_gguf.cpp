/*
 * Writes large synthetic GGUF model files while holding just one encoded row of tensor data at a
 * time. The vocabulary and frame helpers put metadata into the fixture, so they must run before
 * write_streamed_gguf, which writes that metadata and then appends the tensor data.
 */
#include "bench/speech/kit/streamed_gguf.h"

#include <cstdio>
#include <utility>

#include "ggml.h"
#include "gguf.h"

namespace speech_bench {

namespace {

// Encodes a single row, which the writer repeats for the whole tensor. Given values must number at
// least ne[0], and those beyond the first row are ignored; without any, seeded floats are scaled
// instead.
std::vector<unsigned char> row_bytes(const speech_test::TensorSpec& t) {
  const int64_t n = t.ne[0];
  std::vector<float> v = t.values.empty() ? speech_test::seeded_floats(static_cast<size_t>(n), t.seed)
                                          : std::vector<float>(t.values.begin(), t.values.begin() + n);
  if (t.values.empty())
    for (float& x : v) x *= t.scale * 0.05f;
  const auto type = static_cast<ggml_type>(t.type);
  std::vector<unsigned char> out(ggml_row_size(type, n));
  ggml_quantize_chunk(type, v.data(), out.data(), 0, 1, n, nullptr);
  return out;
}

}  // namespace

void set_frame_keys(speech_test::GgufFixture& g, uint32_t n_fft) {
  g.set_u32("stt.frontend.n_fft", n_fft);
  g.set_u32("stt.frontend.win_length", 400);
  g.set_u32("stt.frontend.hop_length", 160);
}

void grow_vocabulary(speech_test::GgufFixture& g, std::vector<std::string> pieces, int special_end, int size,
                     const std::string& prefix) {
  std::vector<int32_t> types(static_cast<size_t>(size), 1);
  for (int i = 0; i < special_end; ++i) types[static_cast<size_t>(i)] = 3;
  // Only missing ids are filled in: 3 pieces and size 5 add "w3" and "w4" after the prefix.
  // `pieces` must not exceed `size`, nor `special_end`, so that tokens and types match in length.
  for (int i = static_cast<int>(pieces.size()); i < size; ++i)
    pieces.push_back(prefix + "w" + std::to_string(i));
  g.set_str_array("tokenizer.ggml.tokens", pieces);
  g.set_i32_array("tokenizer.ggml.token_type", types);
}

void set_qwen3_vocabulary(speech_test::GgufFixture& g, const std::string& prefix,
                          std::vector<std::string> pieces, int special_end, int size) {
  // U+0120 is how byte-level BPE vocabularies spell a leading space, so each added piece decodes
  // to a space and its word, which spaces() can count.
  grow_vocabulary(g, std::move(pieces), special_end, size, "\u0120");
  g.set_u32(prefix + "vocab_size", static_cast<uint32_t>(size));
  g.set_f32(prefix + "rope_theta", 1000000.0f);
}

bool write_streamed_gguf(const std::string& path, speech_test::GgufFixture& g,
                         const std::vector<speech_test::TensorSpec>& specs,
                         const std::function<bool(double bytes)>& admit) {
  ggml_init_params params{ggml_tensor_overhead() * (specs.size() + 1), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  double bytes = 0;
  for (const speech_test::TensorSpec& s : specs) {
    ggml_tensor* t =
        ggml_new_tensor(ctx, static_cast<ggml_type>(s.type), static_cast<int>(s.ne.size()), s.ne.data());
    ggml_set_name(t, s.name.c_str());
    gguf_add_tensor(g.context(), t);
    bytes += static_cast<double>(ggml_nbytes(t));
  }
  // `admit` sees the size of the tensor data without padding before anything reaches the disk;
  // refusing it makes the function answer false. An empty `admit` accepts any size.
  bool ok = !admit || admit(bytes);
  // The true asks for metadata only. Reopening with "ab" then places the data right behind it.
  ok = ok && gguf_write_to_file(g.context(), path.c_str(), true);
  std::FILE* f = ok ? std::fopen(path.c_str(), "ab") : nullptr;
  ok = f != nullptr;
  const size_t alignment = gguf_get_alignment(g.context());
  // The data must follow the order in which the tensors were added, because the metadata already
  // fixes their offsets.
  for (size_t i = 0; ok && i < specs.size(); ++i) {
    const std::vector<unsigned char> row = row_bytes(specs[i]);
    const ggml_tensor* t = ggml_get_tensor(ctx, specs[i].name.c_str());
    for (int64_t r = 0; ok && r < ggml_nrows(t); ++r)
      ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    // Each tensor starts on an aligned offset, the last one being padded as well: 100 bytes at
    // alignment 32 get 28 zeros.
    const size_t pad = GGML_PAD(ggml_nbytes(t), alignment) - ggml_nbytes(t);
    const std::vector<unsigned char> zeros(pad, 0);
    if (ok && pad > 0) ok = std::fwrite(zeros.data(), 1, pad, f) == pad;
  }
  // fclose stands first so that the file is closed even after a failed write. It also flushes, so
  // a full disk may only show up here.
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  ggml_free(ctx);
  return ok;
}

}  // namespace speech_bench
