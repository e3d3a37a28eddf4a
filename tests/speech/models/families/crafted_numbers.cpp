/*
 * Writes variants of a valid GGUF file, each with one 32-bit number in its metadata replaced by an
 * extreme value. The valid file is read twice: parsed for its keys and types, and as raw bytes
 * that serve as the base of each variant. For each variant the header is parsed again, one key is
 * set, and the serialised header is laid over a copy of those bytes. The returned list pairs each
 * path with its key and value, so that a caller can tie an outcome to its cause.
 */
#include "tests/speech/models/families/crafted_numbers.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "ggml.h"
#include "gguf.h"

namespace speech_test {
namespace {

// The last two read as a signed number are negative: 0x80000000 is -2147483648 and 0xFFFFFFFF is
// -1.
constexpr uint32_t kUnsigned[] = {0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
constexpr int32_t kSigned[] = {0, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                               -1};
constexpr float kFloats[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), -1.0f, 0.0f};

// A file's metadata, read without its tensors.
class GgufHeader {
 public:
  explicit GgufHeader(const std::string& path) {
    gguf_init_params params{};
    params.no_alloc = true;
    gguf_ = gguf_init_from_file(path.c_str(), params);
  }
  ~GgufHeader() {
    if (gguf_) gguf_free(gguf_);
  }
  // Each object frees its own context; a copy would free it a second time.
  GgufHeader(const GgufHeader&) = delete;
  GgufHeader& operator=(const GgufHeader&) = delete;
  gguf_context* get() const { return gguf_; }

 private:
  gguf_context* gguf_ = nullptr;
};

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The C library may print a NaN with a sign, so the special values get fixed texts.
std::string float_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return std::to_string(value);
}

}  // namespace

// Two uint32 keys and one float32 key give 4 + 4 + 5 = 13 files, or 3 with one value per key.
std::vector<CraftedFile> write_crafted_numbers(const std::string& valid_path, const std::string& dir,
                                               const std::string& stem, bool one_value_per_key) {
  std::vector<CraftedFile> files;
  GgufHeader file(valid_path);
  const std::string original = read_bytes(valid_path);
  // The header is later written into a buffer of the original's size, so a shorter original would
  // be overrun.
  if (!file.get() || original.size() < gguf_get_meta_size(file.get())) return files;
  std::vector<std::pair<std::string, gguf_type>> keys;
  for (int64_t i = 0; i < gguf_get_n_kv(file.get()); ++i) {
    const gguf_type type = gguf_get_kv_type(file.get(), i);
    if (type == GGUF_TYPE_UINT32 || type == GGUF_TYPE_INT32 || type == GGUF_TYPE_FLOAT32)
      keys.emplace_back(gguf_get_key(file.get(), i), type);
  }
  // Shared by all types: keys of type uint32, uint32 and float32 get 0, 2147483647 and -inf.
  size_t turn = 0;
  auto write = [&](const std::string& key, const std::string& value, auto set) {
    // A scalar keeps its size, so the header keeps its length and the tensors their offsets:
    // the changed header is written over the original's.
    GgufHeader copy(valid_path);
    set(copy.get());
    std::string bytes = original;
    gguf_get_meta_data(copy.get(), bytes.data());
    const std::string path = dir + "/" + stem + "-" + std::to_string(files.size()) + ".gguf";
    // The stream is closed before the path is listed. A file that cannot be opened is left out,
    // and its number goes to the next one.
    if (std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
      files.push_back({key, value, path});
  };
  for (const auto& [key, type] : keys) {
    const char* name = key.c_str();
    auto pick = [&](const auto& values, auto each) {
      const size_t n = std::size(values);
      if (one_value_per_key) {
        each(values[turn++ % n]);
      } else {
        for (const auto& value : values) each(value);
      }
    };
    if (type == GGUF_TYPE_UINT32)
      pick(kUnsigned, [&](uint32_t v) {
        write(key, std::to_string(v), [&](gguf_context* g) { gguf_set_val_u32(g, name, v); });
      });
    if (type == GGUF_TYPE_INT32)
      pick(kSigned, [&](int32_t v) {
        write(key, std::to_string(v), [&](gguf_context* g) { gguf_set_val_i32(g, name, v); });
      });
    if (type == GGUF_TYPE_FLOAT32)
      pick(kFloats, [&](float v) {
        write(key, float_text(v), [&](gguf_context* g) { gguf_set_val_f32(g, name, v); });
      });
  }
  return files;
}

}  // namespace speech_test
