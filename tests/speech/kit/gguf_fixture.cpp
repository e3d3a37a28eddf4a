/*
 * Builds GGUF files in two parts: metadata goes straight into a gguf context, while tensors are
 * held as encoded bytes until `write` copies both into a fresh context and saves that. The setters
 * and tensor methods return the fixture so that calls chain, and writing leaves it unchanged, so
 * it can be edited and written again. The misaligned mode writes a file, reads its data offset
 * back and then shifts the data with the whole-file helpers.
 */
#include "tests/speech/kit/gguf_fixture.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "ggml.h"
#include "gguf.h"

namespace speech_test {

std::vector<float> seeded_floats(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  // The standard fixes the output of `mt19937` but not that of this distribution, so exact values
  // may differ between standard libraries.
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

GgufFixture::GgufFixture() : gguf_(gguf_init_empty()) {}
GgufFixture::~GgufFixture() {
  gguf_free(gguf_);
}

GgufFixture& GgufFixture::set_str(const std::string& key, const std::string& value) {
  gguf_set_val_str(gguf_, key.c_str(), value.c_str());
  return *this;
}
GgufFixture& GgufFixture::set_u32(const std::string& key, uint32_t value) {
  gguf_set_val_u32(gguf_, key.c_str(), value);
  return *this;
}
GgufFixture& GgufFixture::set_i32(const std::string& key, int32_t value) {
  gguf_set_val_i32(gguf_, key.c_str(), value);
  return *this;
}
GgufFixture& GgufFixture::set_u64(const std::string& key, uint64_t value) {
  gguf_set_val_u64(gguf_, key.c_str(), value);
  return *this;
}
GgufFixture& GgufFixture::set_f32(const std::string& key, float value) {
  gguf_set_val_f32(gguf_, key.c_str(), value);
  return *this;
}
GgufFixture& GgufFixture::set_bool(const std::string& key, bool value) {
  gguf_set_val_bool(gguf_, key.c_str(), value);
  return *this;
}
GgufFixture& GgufFixture::set_str_array(const std::string& key, const std::vector<std::string>& values) {
  std::vector<const char*> pointers;
  // These pointers borrow from `values`, which outlives the call; gguf makes its own copies of the
  // strings.
  for (const std::string& v : values) pointers.push_back(v.c_str());
  gguf_set_arr_str(gguf_, key.c_str(), pointers.data(), pointers.size());
  return *this;
}
GgufFixture& GgufFixture::set_i32_array(const std::string& key, const std::vector<int32_t>& values) {
  gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
  return *this;
}
GgufFixture& GgufFixture::set_u32_array(const std::string& key, const std::vector<uint32_t>& values) {
  gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_UINT32, values.data(), values.size());
  return *this;
}
GgufFixture& GgufFixture::set_f32_array(const std::string& key, const std::vector<float>& values) {
  gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_FLOAT32, values.data(), values.size());
  return *this;
}
GgufFixture& GgufFixture::remove_key(const std::string& key) {
  gguf_remove_key(gguf_, key.c_str());
  return *this;
}

GgufFixture& GgufFixture::add_f32_tensor_values(const std::string& name, const std::vector<int64_t>& ne,
                                                const std::vector<float>& values) {
  Tensor t{name, GGML_TYPE_F32, ne, {}};
  // The size follows `values`, not the product of `ne`, so the caller has to keep the two in
  // agreement.
  t.data.resize(values.size() * sizeof(float));
  std::memcpy(t.data.data(), values.data(), t.data.size());
  tensors_.push_back(std::move(t));
  return *this;
}

GgufFixture& GgufFixture::add_f32_tensor(const std::string& name, const std::vector<int64_t>& ne,
                                         uint32_t seed) {
  // The product of the extents: {4, 3} needs 12 values.
  size_t count = 1;
  for (int64_t n : ne) count *= static_cast<size_t>(n);
  return add_f32_tensor_values(name, ne, seeded_floats(count, seed));
}

GgufFixture& GgufFixture::add_f16_tensor(const std::string& name, const std::vector<int64_t>& ne,
                                         uint32_t seed) {
  size_t count = 1;
  for (int64_t n : ne) count *= static_cast<size_t>(n);
  const std::vector<float> values = seeded_floats(count, seed);
  Tensor t{name, GGML_TYPE_F16, ne, {}};
  t.data.resize(count * sizeof(ggml_fp16_t));
  ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(t.data.data()),
                        static_cast<int64_t>(count));
  tensors_.push_back(std::move(t));
  return *this;
}

GgufFixture& GgufFixture::add_tensor_values(const std::string& name, const std::vector<int64_t>& ne, int type,
                                            const std::vector<float>& values) {
  if (type == GGML_TYPE_F32) return add_f32_tensor_values(name, ne, values);
  if (type == GGML_TYPE_I32) {
    // I32 is not a target of `ggml_quantize_chunk`, so the values are converted here, dropping the
    // fraction: -2.7 is stored as -2.
    Tensor tensor{name, type, ne, std::vector<unsigned char>(values.size() * sizeof(int32_t))};
    for (size_t i = 0; i < values.size(); ++i) {
      const auto v = static_cast<int32_t>(values[i]);
      std::memcpy(tensor.data.data() + i * sizeof v, &v, sizeof v);
    }
    tensors_.push_back(std::move(tensor));
    return *this;
  }
  const ggml_type t = static_cast<ggml_type>(type);
  // An empty `ne` or a zero first extent gives no rows instead of a division by zero. 64 values
  // with `ne[0]` = 32 give two rows.
  const int64_t per_row = ne.empty() ? 0 : ne[0];
  const int64_t rows = per_row > 0 ? static_cast<int64_t>(values.size()) / per_row : 0;
  Tensor tensor{name, type, ne, {}};
  tensor.data.resize(ggml_row_size(t, per_row) * static_cast<size_t>(rows));
  // The final null is the importance matrix, which rules out the ggml types that cannot be
  // quantised without one.
  ggml_quantize_chunk(t, values.data(), tensor.data.data(), 0, rows, per_row, nullptr);
  tensors_.push_back(std::move(tensor));
  return *this;
}

GgufFixture& GgufFixture::add_q8_0_tensor(const std::string& name, const std::vector<int64_t>& ne,
                                          uint32_t seed) {
  size_t count = 1;
  for (int64_t n : ne) count *= static_cast<size_t>(n);
  const std::vector<float> values = seeded_floats(count, seed);
  const int64_t rows = static_cast<int64_t>(count) / ne[0];
  Tensor t{name, GGML_TYPE_Q8_0, ne, {}};
  // Q8_0 packs 32 values into 34 bytes, so {64, 2} takes 68 bytes a row and 136 in all.
  t.data.resize(ggml_row_size(GGML_TYPE_Q8_0, ne[0]) * static_cast<size_t>(rows));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), t.data.data(), 0, rows, ne[0], nullptr);
  tensors_.push_back(std::move(t));
  return *this;
}

GgufFixture& GgufFixture::remove_tensor(const std::string& name) {
  // Drops every tensor of that name; a name that matches none changes nothing.
  std::erase_if(tensors_, [&](const Tensor& t) { return t.name == name; });
  return *this;
}

GgufFixture& GgufFixture::retype_f32_tensors(
    const std::function<int(const std::string& name, const std::vector<int64_t>& ne)>& type_for) {
  for (Tensor& t : tensors_) {
    // Tensors that are already encoded are passed over, since their bytes cannot be read as floats
    // below.
    if (t.type != GGML_TYPE_F32 || t.ne.empty()) continue;
    const int type = type_for(t.name, t.ne);
    if (type == GGML_TYPE_F32) continue;
    // The floats are copied out first because `t.data` is then overwritten with the encoded rows.
    std::vector<float> values(t.data.size() / sizeof(float));
    std::memcpy(values.data(), t.data.data(), values.size() * sizeof(float));
    const ggml_type target = static_cast<ggml_type>(type);
    const int64_t rows = static_cast<int64_t>(values.size()) / t.ne[0];
    t.data.assign(ggml_row_size(target, t.ne[0]) * static_cast<size_t>(rows), 0);
    ggml_quantize_chunk(target, values.data(), t.data.data(), 0, rows, t.ne[0], nullptr);
    // The type has to change along with the data: `write_aligned` sizes the ggml tensor by the one
    // and fills it from the other.
    t.type = type;
  }
  return *this;
}

GgufFixture& GgufFixture::misalign_tensor_data() {
  misaligned_ = true;
  return *this;
}

bool GgufFixture::write(const std::string& path) const {
  if (!misaligned_) return write_aligned(path, {});
  // ggml's writer pads the tensor data to 32 bytes whatever alignment the file declares;
  // the data is moved back to where the declared 8 puts it, which keeps every tensor's
  // offset within it when both alignments give the same offsets. A filler key of the right
  // length makes that place fall off a 32-byte boundary.
  size_t at8 = 0, at32 = 0;
  // `at8` and `at32` are the next tensor's offset under each alignment. Sizes 64 then 40 pass, as
  // the second tensor starts at 64 either way; 40 then 64 fails, with 40 against 64. The check
  // comes before the update, so the last tensor may have any size.
  for (const Tensor& t : tensors_) {
    if (at8 != at32) return false;
    at8 = (at8 + t.data.size() + 7) / 8 * 8;
    at32 = (at32 + t.data.size() + 31) / 32 * 32;
  }
  // Each added character lengthens the metadata by a byte, which moves the 8-byte-aligned data
  // offset through its possible remainders modulo 32, so an offset off the boundary turns up well
  // within 32 tries.
  for (size_t length = 0; length < 32; ++length) {
    if (!write_aligned(path, std::string(length, 'x'))) return false;
    // Metadata only, without loading tensors, which is enough to learn where a reader expects the
    // data.
    gguf_init_params params{true, nullptr};
    gguf_context* written = gguf_init_from_file(path.c_str(), params);
    if (written == nullptr) return false;
    const size_t declared = gguf_get_data_offset(written);
    gguf_free(written);
    if (declared % 32 == 0) continue;
    std::vector<unsigned char> bytes = read_file_bytes(path);
    // With a declared offset of 1000 the writer put the data at 1024, so the 24 bytes between them
    // are cut out.
    const size_t padded = (declared + 31) / 32 * 32;
    if (bytes.size() < padded) return false;
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(declared),
                bytes.begin() + static_cast<std::ptrdiff_t>(padded));
    return write_file_bytes(path, bytes);
  }
  return false;
}

bool GgufFixture::write_aligned(const std::string& path, const std::string& filler) const {
  size_t bytes = 0;
  // The 64 spare bytes a tensor leave room for ggml's own padding. The context also allocates the
  // tensor data, as its last parameter is false, so `tensor->data` can be filled below.
  for (const Tensor& t : tensors_) bytes += t.data.size() + 64;
  ggml_init_params params{ggml_tensor_overhead() * (tensors_.size() + 1) + bytes + 1024, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return false;
  // A copy keeps the fixture reusable: tensors are attached only to what is written.
  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, gguf_);
  // Set after the copy, so that 8 replaces any alignment the fixture's own keys declare.
  if (misaligned_) {
    gguf_set_val_u32(out, "general.alignment", 8);
    gguf_set_val_str(out, "test.filler", filler.c_str());
  }
  for (const Tensor& t : tensors_) {
    ggml_tensor* tensor =
        ggml_new_tensor(ctx, static_cast<ggml_type>(t.type), static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(tensor, t.name.c_str());
    // The stored bytes come from the caller's values and ggml's size from `ne`; the smaller one
    // bounds the copy.
    std::memcpy(tensor->data, t.data.data(), std::min(t.data.size(), ggml_nbytes(tensor)));
    gguf_add_tensor(out, tensor);
  }
  // Written before either context is freed, because `out` refers to tensor data that lives in
  // `ctx`.
  const bool ok = gguf_write_to_file(out, path.c_str(), false);
  gguf_free(out);
  ggml_free(ctx);
  return ok;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "speech-test-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> read_file_bytes(const std::string& path) {
  std::vector<unsigned char> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty result as an empty file.
  if (f == nullptr) return bytes;
  unsigned char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

bool write_file_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // `fclose` comes first so that the file is closed even after a short write; its result counts
  // because it flushes buffered bytes, which can fail too.
  return std::fclose(f) == 0 && ok;
}

}  // namespace speech_test
