#pragma once
// Writes tiny GGUF model files at test time through ggml's gguf API: any key of any type
// (general.*, stt.*, tokenizer.ggml.*) and seeded random F32/F16 tensors.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gguf.h"

namespace speech_test {

class GgufFixture {
 public:
  GgufFixture();
  ~GgufFixture();
  GgufFixture(const GgufFixture&) = delete;
  GgufFixture& operator=(const GgufFixture&) = delete;

  GgufFixture& set_str(const std::string& key, const std::string& value);
  GgufFixture& set_u32(const std::string& key, uint32_t value);
  GgufFixture& set_i32(const std::string& key, int32_t value);
  GgufFixture& set_u64(const std::string& key, uint64_t value);
  GgufFixture& set_f32(const std::string& key, float value);
  GgufFixture& set_bool(const std::string& key, bool value);
  GgufFixture& set_str_array(const std::string& key, const std::vector<std::string>& values);
  GgufFixture& set_i32_array(const std::string& key, const std::vector<int32_t>& values);
  GgufFixture& set_u32_array(const std::string& key, const std::vector<uint32_t>& values);
  GgufFixture& set_f32_array(const std::string& key, const std::vector<float>& values);
  GgufFixture& remove_key(const std::string& key);

  // Seeded uniform values in [-1, 1). `ne` innermost first (ggml order), 1 to 4 extents.
  GgufFixture& add_f32_tensor(const std::string& name, const std::vector<int64_t>& ne, uint32_t seed = 1);
  GgufFixture& add_f16_tensor(const std::string& name, const std::vector<int64_t>& ne, uint32_t seed = 1);
  // Seeded values quantised to Q8_0; `ne[0]` must be a multiple of 32.
  GgufFixture& add_q8_0_tensor(const std::string& name, const std::vector<int64_t>& ne, uint32_t seed = 1);
  GgufFixture& remove_tensor(const std::string& name);
  // Stores each F32 tensor in the type `type_for(name, ne)` names (F32: unchanged),
  // quantising its values; names and order stay.
  GgufFixture& retype_f32_tensors(
      const std::function<int(const std::string& name, const std::vector<int64_t>& ne)>& type_for);
  // Exact values.
  GgufFixture& add_f32_tensor_values(const std::string& name, const std::vector<int64_t>& ne,
                                     const std::vector<float>& values);
  // Exact values stored as `type` (a ggml_type: F32, F16, I32 (values truncated) or a
  // quantised type whose block size divides ne[0]).
  GgufFixture& add_tensor_values(const std::string& name, const std::vector<int64_t>& ne, int type,
                                 const std::vector<float>& values);

  // Makes write() put the tensor data off the 32-byte boundaries the CPU kernels need (the
  // file declares an alignment of 8): a valid file whose weights must be copied into place.
  // write() fails when the two alignments would place some tensor differently.
  GgufFixture& misalign_tensor_data();

  // Writes the file; false on failure.
  bool write(const std::string& path) const;

  gguf_context* context() const { return gguf_; }

 private:
  struct Tensor {
    std::string name;
    int type;  // ggml_type
    std::vector<int64_t> ne;
    std::vector<unsigned char> data;
  };
  bool write_aligned(const std::string& path, const std::string& filler) const;

  gguf_context* gguf_;
  std::vector<Tensor> tensors_;
  bool misaligned_ = false;
};

// Seeded random floats in [-1, 1), reproducible across runs.
std::vector<float> seeded_floats(size_t count, uint32_t seed);

// A private temporary folder removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for mutating fixtures.
std::vector<unsigned char> read_file_bytes(const std::string& path);
bool write_file_bytes(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace speech_test
