#pragma once
// Owned copies of the speech library's records, as the application uses them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "speech/include/transcribe.h"

namespace parlen {

struct Segment {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int64_t aux0 = 0;
  int64_t aux1 = 0;
  std::string text;
  int32_t speaker = 0;
};

struct Word {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t extra[2] = {0, 0};
  int32_t word_index = 0;
  std::string text;
};

struct Token {
  int32_t id = 0;
  float confidence = 0.0f;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t extra[2] = {0, 0};
  std::string text;
};

struct SpeakerSegment {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t speaker = 0;
  float score = 0.0f;
};

struct Timings {
  float load_ms = 0.0f;
  float frontend_ms = 0.0f;
  float encode_ms = 0.0f;
  float decode_ms = 0.0f;
};

struct RunResult {
  std::string text;
  std::string raw_text;
  std::vector<Segment> segments;
  std::vector<SpeakerSegment> speaker_segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  std::optional<std::string> language;
  Timings timings;
  uint8_t timestamp_kind = 0;  // 0..4; anything else read as 0

  // Reads the last run's results of a session.
  static RunResult collect(const transcribe_session* session);
};

struct ModelCapabilities {
  std::vector<std::string> languages;
  std::vector<std::string> target_languages;
  int32_t sample_rate = 0;
  bool lang_detect = false;
  bool translate = false;
  bool streaming = false;
  bool extra_capability = false;
  uint64_t max_audio_ms = 0;
  uint8_t timestamp_kind = 0;
};

enum class BackendRequest { Auto, Cpu, CpuAccel, Metal };
int32_t backend_request_value(BackendRequest request);
const char* backend_request_name(BackendRequest request);

enum class DeviceType { Cpu, Gpu, IntegratedGpu, Accelerator, Other };

struct DeviceInfo {
  std::optional<int32_t> index;  // present in device lists
  std::string name;
  std::string description;
  std::string backend;
  std::optional<std::string> device_id;
  uint64_t memory_total = 0;
  uint64_t memory_free = 0;
  DeviceType type = DeviceType::Other;
  transcribe_device handle = nullptr;  // borrowed; valid for the process
};

struct StreamText {
  std::string text;
  std::string committed;
  std::string pending;
};

struct StreamUpdate {
  bool changed = false;
  bool is_final = false;
  int32_t revision = 0;
  int64_t audio_ms = 0;
  int64_t processed_ms = 0;
  int64_t lag_ms = 0;
  bool committed_changed = false;
  bool pending_changed = false;
};

// Options of the whisper run extension; absent members keep the record's defaults.
struct WhisperRunOptions {
  std::optional<std::string> initial_prompt;
  std::optional<bool> condition_on_prev_tokens;
  std::optional<int32_t> max_prompt_tokens;
  std::optional<float> temperature;
  std::optional<float> temperature_step;
  std::optional<float> compression_ratio_limit;
  std::optional<float> avg_logprob_limit;
  std::optional<float> nospeech_prob_limit;
  std::optional<int32_t> seed;
  std::optional<float> initial_timestamp_limit;
};

struct SortformerRunOptions {
  std::optional<int32_t> mode;  // 0..3; other values are not written
};

using RunExtension = std::variant<std::monostate, WhisperRunOptions, SortformerRunOptions>;

struct RunOptions {
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  RunExtension extension;
  int32_t arch_option = -1;
  uint8_t task = 0;
  uint8_t keep_special_tokens = 0;
  uint8_t pnc = 0;
  uint8_t itn = 0;
  uint8_t diarize = 0;
  uint8_t timestamps = 1;
  // Told how far the run has come (milliseconds of audio done, of the total), on the
  // running thread; empty for no reports.
  std::function<void(int64_t processed_ms, int64_t total_ms)> on_progress;
  // Raised from any thread, stops the run between two nodes of its computation: the run then
  // ends with the Aborted error. Null for a run nothing stops.
  const std::atomic<bool>* stop = nullptr;
};

// A C string as owned text: null -> empty, invalid UTF-8 replaced by U+FFFD.
std::string owned_text(const char* text);

}  // namespace parlen
