// Small in-memory GGUF metadata builder and log capture for the tokenizer tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gguf.h"
#include "speech/core/block_support.h"

namespace transcribe::testing_util {

struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

inline GgufPtr make_gguf() {
  return GgufPtr(gguf_init_empty());
}

// The pointers borrow from values, which must outlive the call. Since c_str() is passed without a
// length, a string ends at its first zero byte.
inline void set_str_array(gguf_context* ctx, const char* key, const std::vector<std::string>& values) {
  std::vector<const char*> ptrs;
  for (const auto& v : values) ptrs.push_back(v.c_str());
  gguf_set_arr_str(ctx, key, ptrs.data(), ptrs.size());
}

// Collects library log lines while alive.
class LogCapture {
 public:
  // The sink receives this object's address, so a capture must stay where it was built.
  // Destruction clears the sink rather than restoring an earlier one, so use one capture at a
  // time.
  LogCapture() { set_block_log_sink(&LogCapture::sink, this); }
  ~LogCapture() { set_block_log_sink(nullptr, nullptr); }
  std::vector<std::pair<int, std::string>> lines;

 private:
  static void sink(int level, const char* text, void* self) {
    static_cast<LogCapture*>(self)->lines.emplace_back(level, text);
  }
};

}  // namespace transcribe::testing_util
