#pragma once
// What every ONNX engine run returns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlen::onnx {

// A timed piece of the transcript; what it stands for (token, word, sentence) is the engine's.
struct OnnxSegment {
  std::string text;
  float start = 0;  // seconds
  float end = 0;
};

struct OnnxTranscription {
  std::string text;
  std::optional<std::vector<OnnxSegment>> segments;
};

// The most transcript `n_samples` of 16 kHz audio may give, as the speech library bounds its
// runs: 4 KiB and 256 bytes a second. Every piece is bounded at load, but a model emitting one
// long piece after another would still turn a short recording into megabytes of text.
inline size_t transcript_byte_bound(size_t n_samples) {
  return 4096 + n_samples / 16000 * 256 + n_samples % 16000 * 256 / 16000;
}

// Cuts `text` to at most `limit` bytes, back to the start of a UTF-8 character; true when it cut.
inline bool cut_transcript(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

}  // namespace parlen::onnx
