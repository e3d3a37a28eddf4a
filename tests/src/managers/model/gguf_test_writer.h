#pragma once
// Builders of GGUF test files: whole files through ggml's gguf writer, and raw byte layouts
// for the malformed cases no writer produces.

#include <gguf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace parlen::testing {

// Little-endian byte layout of a GGUF header and key-value pairs.
class GgufBytes {
 public:
  // Resized and copied rather than inserted: GCC 12 at -O3 misreads the insert of a short
  // literal as an overflow (-Wstringop-overflow).
  GgufBytes& raw(std::string_view bytes) {
    const size_t at = data_.size();
    data_.resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(data_.data() + at, bytes.data(), bytes.size());
    return *this;
  }
  GgufBytes& u8(uint8_t v) { return put(v); }
  GgufBytes& u16(uint16_t v) { return put(v); }
  GgufBytes& u32(uint32_t v) { return put(v); }
  GgufBytes& i32(int32_t v) { return put(v); }
  GgufBytes& u64(uint64_t v) { return put(v); }
  GgufBytes& f32(float v) { return put(v); }
  GgufBytes& str(std::string_view s) {
    u64(s.size());
    return raw(s);
  }
  // "GGUF", version, tensor count 0, key-value count.
  GgufBytes& header(uint64_t kv_count, uint32_t version = 3) {
    raw("GGUF");
    u32(version);
    u64(0);
    return u64(kv_count);
  }
  GgufBytes& kv_str(std::string_view key, std::string_view value) {
    str(key);
    u32(8);
    return str(value);
  }
  GgufBytes& kv_u32(std::string_view key, uint32_t value) {
    str(key);
    u32(4);
    return u32(value);
  }
  GgufBytes& kv_str_array(std::string_view key, const std::vector<std::string>& values) {
    str(key);
    u32(9);
    u32(8);
    u64(values.size());
    for (const auto& v : values) str(v);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return data_; }

  void write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
  }

 private:
  template <class T>
  GgufBytes& put(T v) {
    uint8_t buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    data_.insert(data_.end(), buf, buf + sizeof(T));
    return *this;
  }
  std::vector<uint8_t> data_;
};

// A metadata-only GGUF file written by ggml's writer.
struct GgufFileSpec {
  std::string architecture;
  std::string name;
  std::vector<std::string> languages;
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
};

inline void write_gguf_file(const std::filesystem::path& path, const GgufFileSpec& contents) {
  std::filesystem::create_directories(path.parent_path());
  gguf_context* ctx = gguf_init_empty();
  if (!contents.architecture.empty())
    gguf_set_val_str(ctx, "general.architecture", contents.architecture.c_str());
  if (!contents.name.empty()) gguf_set_val_str(ctx, "general.name", contents.name.c_str());
  if (!contents.languages.empty()) {
    std::vector<const char*> items;
    for (const auto& l : contents.languages) items.push_back(l.c_str());
    gguf_set_arr_str(ctx, "general.languages", items.data(), items.size());
  }
  gguf_set_val_bool(ctx, "stt.capability.streaming", contents.streaming);
  gguf_set_val_bool(ctx, "stt.capability.translate", contents.translate);
  gguf_set_val_bool(ctx, "stt.capability.lang_detect", contents.lang_detect);
  gguf_write_to_file(ctx, path.c_str(), /*only_meta=*/true);
  gguf_free(ctx);
}

}  // namespace parlen::testing
