// Resolution of one whisper request (task, language, timestamps, prompt, temperature
// ladder, initial-timestamp limit) and the decoder prefix of a 30-second window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

namespace transcribe::whisper {

inline constexpr uint64_t kRunExtSize = 80;

// What request preparation reads of the model.
struct RequestModel {
  bool multilingual = false;  // language and task tokens appear in the prefix
  int32_t transcribe_token_id = -1;
  int32_t translate_token_id = -1;
  int32_t prev_sot_token_id = -1;
  int32_t decoder_start_token_id = -1;
  int32_t no_timestamps_token_id = -1;
  int32_t max_target_positions = 448;
  int32_t vocab_size = 0;
  int32_t eos_token_id = -1;  // the tokenizer's end-of-sequence id
  const std::vector<std::string>* language_codes = nullptr;
  const std::vector<int32_t>* language_token_ids = nullptr;
  std::function<int32_t(const std::string&)> piece_to_id;
  // Text to ids; returns TRANSCRIBE_OK on success.
  std::function<int(const std::string&, std::vector<int32_t>&)> encode;
};

// The run parameters request preparation reads (present = false: no record given).
struct RequestParams {
  bool present = false;
  int32_t task = 0;        // 1 translate
  int32_t timestamps = 1;  // 0 none, 1 default, 2 segment, 3 word
  const char* language = nullptr;
  const void* ext = nullptr;
};

struct WhisperRequest {
  bool want_ts = false;
  bool multilingual = false;
  int32_t task_token = -1;
  int32_t language_token = -1;
  int32_t eot = 50257;
  int32_t ts_begin = 0;
  int32_t nospeech_id = -1;
  int32_t sop = -1;
  std::vector<int32_t> prompt_tokens;
  int32_t prompt_cap = 0;
  std::vector<float> temperatures;
  int32_t initial_ts_index = -1;
  transcribe_whisper_run_ext ext{};
  // Kept for the prefix: the start-of-transcript and no-timestamps ids.
  int32_t sot = -1;
  int32_t no_timestamps_id = -1;
  int32_t vocab_size = 0;
};

// Steps 1-3: timestamps, task, language. Fills want_ts, multilingual, task_token,
// language_token and the fixed ids.
int prepare_request_head(const RequestModel& model, const RequestParams& params, WhisperRequest& out);

// Steps 4-11: extension, prompt, cap, ladder, initial-timestamp index. on_extension_checked
// runs between the extension check and the ALL_SEGMENTS check (the long-form run seeds its
// generator there).
int prepare_request_tail(
    const RequestModel& model, const RequestParams& params, WhisperRequest& out,
    const std::function<void(const transcribe_whisper_run_ext&)>& on_extension_checked = {});

// Both halves.
int prepare_whisper_request(const RequestModel& model, const RequestParams& params, WhisperRequest& out);

std::vector<float> temperature_ladder(float temperature, float step);
int32_t initial_timestamp_index(float limit_seconds);

struct DecoderPrefix {
  std::vector<int32_t> tokens;
  size_t sot_index = 0;  // position of the start of transcript (the previous-text length)
};

// Decoder prefix of one window: previous text (when conditioned), start of transcript,
// language and task tokens, and the no-timestamps token when timestamps are off.
DecoderPrefix decoder_prefix(const WhisperRequest& request, const std::vector<std::vector<int32_t>>& previous,
                             bool first_window, bool condition);

}  // namespace transcribe::whisper
