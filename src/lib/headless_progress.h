#pragma once
// How far a headless transcription has come, as lines on standard error: a long recording
// would otherwise be transcribed for many minutes without a sign.

#include <cstdint>
#include <cstdio>
#include <string>

namespace parlen {

// "progress: 25% (0:30 of 2:00)"; times as m:ss, or h:mm:ss from an hour on.
std::string format_progress_line(int64_t processed_ms, int64_t total_ms);

// The progress lines of one run.
class ProgressLines {
 public:
  explicit ProgressLines(std::FILE* err) : err_(err) {}

  // One report of the engine. Writes a line each time the whole percentage moves on; a run
  // whose first report is already its end (short audio, or an engine that takes the audio
  // in one piece) writes nothing.
  void report(int64_t processed_ms, int64_t total_ms);

 private:
  std::FILE* err_;
  int64_t last_percent_ = -1;
};

}  // namespace parlen
