#include "speech/core/transcript_bound.h"

#include <string>
#include <vector>

#include "speech/core/model.h"

namespace transcribe {
namespace {

constexpr size_t kBaseBytes = 4096;
constexpr int64_t kBytesPerSecond = 256;

// `text` cut to at most `limit` bytes, back to the start of a UTF-8 character.
bool cut_text(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

// The entries of `results` whose texts fit the bound in order: the first to pass it is cut,
// the rest dropped.
template <class Result>
bool cut_results(std::vector<Result>& results, size_t limit) {
  size_t used = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    std::string& text = results[i].text;
    if (used + text.size() <= limit) {
      used += text.size();
      continue;
    }
    cut_text(text, limit - used);
    results.resize(text.empty() ? i : i + 1);
    return true;
  }
  return false;
}

}  // namespace

size_t transcript_byte_bound(int64_t audio_ms) {
  const int64_t ms = audio_ms > 0 ? audio_ms : 0;
  return kBaseBytes + static_cast<size_t>(ms / 1000 * kBytesPerSecond + ms % 1000 * kBytesPerSecond / 1000);
}

bool bound_session_transcript(transcribe_session* session, int64_t audio_ms) {
  if (session == nullptr) return false;
  const size_t limit = transcript_byte_bound(audio_ms);
  bool cut = cut_text(session->text, limit);
  cut = cut_text(session->raw_text, limit) || cut;
  cut = cut_results(session->tokens, limit) || cut;
  cut = cut_results(session->words, limit) || cut;
  cut = cut_results(session->segments, limit) || cut;
  return cut;
}

}  // namespace transcribe
