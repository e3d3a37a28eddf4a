// Prefix choice and greedy CTC read-out of the SenseVoice head.
#include <cmath>
#include <cstring>
#include <string>

#include "speech/core/ctc_greedy.h"
#include "speech/models/sensevoice/session.h"

namespace transcribe::sensevoice {
namespace {

// Null, empty and "auto" all leave the language to the model; only then does the decoder take the
// language from the output tag.
bool language_open(const char* language) {
  return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

// "nospeech" is absent, so a tag of that name does not become the session's language.
bool is_known_language(const std::string& code) {
  return code == "zh" || code == "en" || code == "yue" || code == "ja" || code == "ko";
}

// Removes one space at most, so text that starts with two keeps the second.
std::string drop_leading_space(std::string text) {
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

}  // namespace

// An unrecognised code falls back to lang_auto instead of failing. Matching is case-sensitive, so
// "EN" takes the fallback too, yet language_open is false for it and the detected tag is then not
// stored.
int32_t sensevoice_language_token(const SenseVoicePrefixIds& ids, const char* language) {
  if (language_open(language)) return ids.lang_auto;
  const std::string code = language;
  if (code == "zh") return ids.lang_zh;
  if (code == "en") return ids.lang_en;
  if (code == "yue") return ids.lang_yue;
  if (code == "ja") return ids.lang_ja;
  if (code == "ko") return ids.lang_ko;
  if (code == "nospeech") return ids.lang_nospeech;
  return ids.lang_auto;
}

// Null params, like a toggle in a state other than ON, select woitn.
int32_t sensevoice_textnorm_token(const SenseVoicePrefixIds& ids, const transcribe_run_params* params) {
  return params != nullptr && params->itn == TRANSCRIBE_TOGGLE_ON ? ids.withitn : ids.woitn;
}

// Language, tokens, text and the single segment all derive from one collapsed id list. Tokens and
// segments are appended, so both must be empty on entry.
void sensevoice_ctc_decode_results(SenseVoiceSession& session, const SenseVoiceModel& model,
                                   const transcribe_run_params* params, const float* log_probs,
                                   int32_t frames, int32_t vocab, const char* language, int64_t n_samples) {
  const Tokenizer& tok = model.tokenizer;
  session.token_ids.clear();
  for (const CtcEmission& e : ctc_greedy_collapse(log_probs, frames, vocab, 0))
    session.token_ids.push_back(e.id);
  const std::vector<int32_t>& ids = session.token_ids;
  if (ids.empty()) return;

  if (language_open(language) && tok.is_control(ids[0])) {
    const std::string tag = drop_leading_space(tok.decode(&ids[0], 1));
    // Five characters is the shortest tag with a non-empty code and keeps the two markers from
    // overlapping. For "<|zh|>", six long, substr(2, 2) yields "zh".
    if (tag.size() >= 5 && tag.compare(0, 2, "<|") == 0 && tag.compare(tag.size() - 2, 2, "|>") == 0) {
      const std::string code = tag.substr(2, tag.size() - 4);
      if (is_known_language(code)) session.language = code;
    }
  }

  const bool keep_special = params != nullptr && (params->keep_special_tokens & 1u) != 0;
  std::vector<int32_t> text_ids;
  session.tokens.reserve(ids.size());
  for (const int32_t id : ids) {
    TokenResult t;
    t.id = id;
    t.text = tok.decode(&id, 1);
    t.extra[0] = 0;   // segment
    t.extra[1] = -1;  // no word
    session.tokens.push_back(std::move(t));
    // The filter affects only the readable text; control ids still appear in session.tokens and
    // raw_text.
    if (keep_special || !tok.is_control(id)) text_ids.push_back(id);
  }
  session.text = drop_leading_space(tok.decode(text_ids.data(), static_cast<int32_t>(text_ids.size())));
  session.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));

  const int32_t rate = model.hparams.sample_rate > 0 ? model.hparams.sample_rate : 16000;
  SegmentResult segment;
  segment.text = session.text;
  segment.t0_ms = 0;
  // The one segment spans the whole input, rounded to the nearest millisecond: 24000 samples at
  // 16000 Hz end at 1500.
  segment.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / rate);
  segment.aux1 = static_cast<int64_t>(session.tokens.size());  // token count
  session.segments.push_back(std::move(segment));
  session.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  session.valid = true;
}

}  // namespace transcribe::sensevoice
