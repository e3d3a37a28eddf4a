/*
 * Resolves one run's parameters and the model's token ids into a WhisperRequest, then builds from
 * it the token prefix a window's decoder starts with. The head half resets the request and settles
 * timestamps, task and language. The tail half must follow on the same object, because it reads
 * the end id the head stored, and adds the extension, prompt tokens, temperatures and
 * initial-timestamp index. decoder_prefix reads the finished request and joins it with the token
 * lists of earlier windows. A failure returns a status at once and leaves the request partly
 * filled.
 */
#include "speech/models/whisper/request.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "speech/core/log.h"
#include "speech/models/whisper/token_rules.h"

using transcribe::log_printf;

namespace transcribe::whisper {
namespace {

// The ladder's upper bound: slightly above 1.0 so that a step landing just above 1.0 by
// rounding is still tried.
const float kLadderBound = std::bit_cast<float>(uint32_t{0x3F800347});

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

transcribe_whisper_run_ext default_extension() {
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  return ext;
}

// Rejects special-token pieces ("<|...|>" at or above eot) written into the prompt text.
int scan_prompt_for_special_pieces(const std::string& text, const RequestModel& model, int32_t eot) {
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap on an empty text.
  while (i + 1 < text.size()) {
    if (text[i] == '<' && text[i + 1] == '|') {
      // The search starts behind the opening pair, so "<|>" does not serve as its own close.
      const size_t j = text.find("|>", i + 2);
      if (j != std::string::npos) {
        const std::string piece = text.substr(i, j + 2 - i);
        // Without a lookup function the id is -1, below the eot in use, and the piece passes as
        // ordinary text.
        const int32_t id = model.piece_to_id ? model.piece_to_id(piece) : -1;
        if (id >= eot) {
          log_printf(TRANSCRIBE_LOG_ERROR,
                     "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                     piece.c_str(), id);
          return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        // Continue behind the closing pair: in " <|a|>" the piece starts at 1, its close is found
        // at 4 and the scan resumes at 6.
        i = j + 2;
        continue;
      }
    }
    ++i;
  }
  return TRANSCRIBE_OK;
}

// Trims the prompt, checks its text, encodes it and checks the ids. A prompt of blanks alone
// succeeds with `out` untouched, so the caller must pass an empty vector.
int tokens_from_initial_prompt(const char* prompt, const RequestModel& model, int32_t eot,
                               std::vector<int32_t>& out) {
  const std::string raw(prompt);
  size_t begin = 0;
  size_t end = raw.size();
  while (begin < end && is_blank(raw[begin])) ++begin;
  while (end > begin && is_blank(raw[end - 1])) --end;
  if (begin == end) return TRANSCRIBE_OK;  // only blanks: no prompt
  // One leading space, whatever the caller wrote, makes the first word encode like a word inside
  // running text: "  hello" and "hello" both become " hello".
  const std::string text = " " + raw.substr(begin, end - begin);
  if (int st = scan_prompt_for_special_pieces(text, model, eot); st != TRANSCRIBE_OK) return st;
  if (!model.encode || model.encode(text, out) != TRANSCRIBE_OK) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The text scan sees only complete "<|...|>" pieces; this covers whatever ids the encoder really
  // produced.
  for (int32_t id : out) {
    if (id >= eot) {
      log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d",
                 id);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Adds the step to the last value until the bound is passed: 0.0 with step 0.2 gives six entries,
// 0.0 to 1.0. The start value is kept even above the bound, so the ladder is never empty; a zero,
// negative or NaN step leaves just that one entry.
std::vector<float> temperature_ladder(float temperature, float step) {
  std::vector<float> ladder{temperature};
  while (step > 0.0f) {
    const float next = ladder.back() + step;
    // A step too small to move the value (or a NaN start) would never reach the bound.
    if (!(next > ladder.back()) || next > kLadderBound) break;
    ladder.push_back(next);
  }
  return ladder;
}

// Converts seconds to whole 0.02 s timestamp steps, rounding down: 0.5 s gives 25. Infinite, NaN
// and negative limits give -1.
int32_t initial_timestamp_index(float limit_seconds) {
  if (!std::isfinite(limit_seconds)) return -1;
  // Negative zero has its sign bit set but still counts as a limit of zero.
  if (std::signbit(limit_seconds)) return limit_seconds == 0.0f ? 0 : -1;
  const double index = std::floor(static_cast<double>(limit_seconds) / 0.02);
  // Clamped before the cast, since converting a double outside the int32_t range is undefined.
  return index >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(index);
}

int prepare_request_head(const RequestModel& model, const RequestParams& params, WhisperRequest& out) {
  // A reused request must not carry a language, prompt or task over from an earlier run.
  out = WhisperRequest{};
  out.multilingual = model.multilingual;
  out.eot = model.eos_token_id >= 0 ? model.eos_token_id : 50257;
  out.no_timestamps_id = model.no_timestamps_token_id;
  // The ids around the no-timestamps token are derived from it: if that is 50363, timestamps begin
  // at 50364 and the no-speech id is 50362.
  out.ts_begin = model.no_timestamps_token_id + 1;
  out.nospeech_id = model.no_timestamps_token_id - 1;
  out.sot = model.decoder_start_token_id;
  out.vocab_size = model.vocab_size;
  out.ext = default_extension();

  if (params.present && params.timestamps == 3) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  // Without a parameter record timestamps are off, although RequestParams itself defaults to 1.
  out.want_ts = params.present && (params.timestamps == 1 || params.timestamps == 2);
  const int32_t task = params.present ? params.task : 0;

  if (model.multilingual) {
    out.task_token = task == 1 ? model.translate_token_id : model.transcribe_token_id;
    // A negative id would otherwise be pushed into the decoder prefix.
    if (out.task_token < 0) return TRANSCRIBE_ERR_GGUF_LOAD;
  } else if (task == 1) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "whisper run: this model does not support translate (non-multilingual variant)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  const char* language = params.present ? params.language : nullptr;
  // A null or empty language leaves language_token at -1, which the long-form run takes as a
  // request to detect it.
  if (language != nullptr && language[0] != '\0') {
    if (!model.multilingual) {
      if (std::strcmp(language, "en") != 0) {
        log_printf(TRANSCRIBE_LOG_ERROR,
                   "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                   language);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
    } else {
      int32_t id = -1;
      if (model.language_codes && model.language_token_ids) {
        const auto& codes = *model.language_codes;
        const auto it = std::find(codes.begin(), codes.end(), std::string(language));
        const size_t index = static_cast<size_t>(it - codes.begin());
        // The id list can be shorter than the code list, so a found code does not guarantee an id.
        if (it != codes.end() && index < model.language_token_ids->size()) {
          id = (*model.language_token_ids)[index];
        }
      }
      if (id < 0) {
        log_printf(TRANSCRIBE_LOG_ERROR,
                   "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                   language);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      out.language_token = id;
    }
  }
  return TRANSCRIBE_OK;
}

int prepare_request_tail(const RequestModel& model, const RequestParams& params, WhisperRequest& out,
                         const std::function<void(const transcribe_whisper_run_ext&)>& on_extension_checked) {
  const void* ext = params.present ? params.ext : nullptr;
  // The extension arrives as an untyped pointer; its tag and size are checked before the cast
  // below reads it.
  if (int st = transcribe_ext_check(ext, TRANSCRIBE_EXT_WHISPER_RUN, kRunExtSize); st != TRANSCRIBE_OK)
    return st;
  out.ext = ext ? *static_cast<const transcribe_whisper_run_ext*>(ext) : default_extension();
  const transcribe_whisper_run_ext& e = out.ext;
  if (on_extension_checked) on_extension_checked(e);

  if (e.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && e.condition_on_prev_tokens == 0) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  out.sop = model.prev_sot_token_id >= 0 ? model.prev_sot_token_id
                                         : (model.piece_to_id ? model.piece_to_id("<|startofprev|>") : -1);

  const bool has_tokens = e.prompt_tokens != nullptr && e.n_prompt_tokens != 0;
  const bool has_text = e.initial_prompt != nullptr && e.initial_prompt[0] != '\0';
  // These three uses put text before the start of transcript, which needs the previous-text marker
  // in front.
  if (out.sop < 0 && (has_tokens || has_text || e.condition_on_prev_tokens == 1)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
               "unavailable");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  // Without a positive limit from the caller, a context of 448 gives 448 / 2 - 1 = 223 prompt
  // tokens.
  out.prompt_cap = e.max_prompt_tokens >= 1 ? e.max_prompt_tokens : model.max_target_positions / 2 - 1;

  out.prompt_tokens.clear();
  // Ready-made ids take precedence; the prompt text is not looked at when both are given.
  if (has_tokens) {
    if (out.sop >= 0 && e.prompt_tokens[0] == out.sop) {
      log_printf(
          TRANSCRIBE_LOG_ERROR,
          "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
          "prepends it. See transcribe_whisper_run_ext docs.",
          out.sop);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // Only the last cap ids survive, so only those are copied.
    const uint64_t keep =
        std::min<uint64_t>(e.n_prompt_tokens, static_cast<uint64_t>(std::max(out.prompt_cap, 0)));
    // With 300 ids and a cap of 223, copying starts at index 77.
    out.prompt_tokens.assign(e.prompt_tokens + (e.n_prompt_tokens - keep),
                             e.prompt_tokens + e.n_prompt_tokens);
  } else if (has_text) {
    if (int st = tokens_from_initial_prompt(e.initial_prompt, model, out.eot, out.prompt_tokens);
        st != TRANSCRIBE_OK) {
      return st;
    }
  }
  // Text encodes to an unknown number of ids, so it is cut afterwards, dropping the oldest; a cap
  // of zero or less leaves no prompt.
  const size_t cap = static_cast<size_t>(std::max(out.prompt_cap, 0));
  if (out.prompt_tokens.size() > cap) {
    out.prompt_tokens.erase(
        out.prompt_tokens.begin(),
        out.prompt_tokens.begin() + static_cast<std::ptrdiff_t>(out.prompt_tokens.size() - cap));
  }

  out.temperatures = temperature_ladder(e.temperature, e.temperature_step);
  out.initial_ts_index = initial_timestamp_index(e.initial_timestamp_limit);
  return TRANSCRIBE_OK;
}

int prepare_whisper_request(const RequestModel& model, const RequestParams& params, WhisperRequest& out) {
  if (int st = prepare_request_head(model, params, out); st != TRANSCRIBE_OK) return st;
  return prepare_request_tail(model, params, out);
}

// Previous text comes from the history when conditioning is on and there is some; otherwise the
// prompt alone is used, for the first window or for all of them under ALL_SEGMENTS. Without a
// previous-text marker neither is added.
DecoderPrefix decoder_prefix(const WhisperRequest& request, const std::vector<std::vector<int32_t>>& previous,
                             bool first_window, bool condition) {
  DecoderPrefix prefix;
  std::vector<int32_t>& out = prefix.tokens;
  const bool all_segments = request.ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  if (condition && !previous.empty() && request.sop >= 0) {
    out.push_back(request.sop);
    if (all_segments && !request.prompt_tokens.empty()) {
      out.insert(out.end(), request.prompt_tokens.begin(), request.prompt_tokens.end());
    }
    std::vector<int32_t> history;
    for (const auto& list : previous) {
      // A slice ending in two timestamps contributes all but its final one.
      const bool drop_last =
          list.size() >= 3 && is_timestamp_token(list[list.size() - 2], request.ts_begin, request.vocab_size);
      // [ts, a, ts, ts] contributes its first three tokens, while [ts, a, ts] is taken whole
      // because its second-last token is text.
      history.insert(history.end(), list.begin(), drop_last ? list.end() - 1 : list.end());
    }
    // The cap counts history alone, not the prompt inserted above; the long-form run checks the
    // whole prefix against the decoder context.
    const size_t keep = std::min(history.size(), static_cast<size_t>(std::max(request.prompt_cap, 0)));
    out.insert(out.end(), history.end() - static_cast<std::ptrdiff_t>(keep), history.end());
  } else if (!request.prompt_tokens.empty() && request.sop >= 0 && (first_window || all_segments)) {
    out.push_back(request.sop);
    out.insert(out.end(), request.prompt_tokens.begin(), request.prompt_tokens.end());
  }
  // Prefill uses this index to find the logits row that holds the no-speech probability.
  prefix.sot_index = out.size();
  out.push_back(request.sot);
  if (request.multilingual) {
    out.push_back(request.language_token);
    out.push_back(request.task_token);
  }
  // A multilingual request without previous text or timestamps yields start, language, task and
  // no-timestamps, with sot_index 0.
  if (!request.want_ts) out.push_back(request.no_timestamps_id);
  return prefix;
}

}  // namespace transcribe::whisper
