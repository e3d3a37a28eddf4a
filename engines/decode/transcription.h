#pragma once
// What every ONNX engine run returns.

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

}  // namespace parlen::onnx
