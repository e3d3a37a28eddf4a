/*
 * Turns decoded pieces into readable text and timed sentences. clean_parakeet_text tidies spacing
 * in already joined text, using one compiled pattern shared by its calls. parakeet_segments works
 * from the separate pieces instead: it gives them end times, joins them into words through
 * build_parakeet_word, and joins words into segments. The two paths are independent, so a change
 * to spacing in one does not reach the other.
 */
#include "engines/onnx/parakeet/parakeet_text.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

#include "base/utf8.h"

namespace parlen::onnx {

namespace {

constexpr std::string_view kMarker = "\u2581";
constexpr float kLastTokenSeconds = 0.05f;

const icu::RegexPattern* spacing_pattern() {
  static std::unique_ptr<icu::RegexPattern> pattern;
  static std::once_flag once;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    // Matches whitespace at the very start or not followed by a word boundary, and captures
    // whitespace that stands before one: " hello , world" becomes "hello, world".
    pattern.reset(icu::RegexPattern::compile(u"\\A\\s|\\s\\B|(\\s)\\b", error, status));
    if (U_FAILURE(status)) pattern.reset();
  });
  return pattern.get();
}

}  // namespace

std::string clean_parakeet_text(const std::string& text) {
  const icu::RegexPattern* pattern = spacing_pattern();
  if (!pattern) return text;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out;
  int32_t last = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status), end = matcher->end(status);
    out.append(input, last, start - last);
    // Group 1 is set only by the third alternative; for the others start(1) is -1 and the
    // whitespace vanishes.
    if (matcher->start(1, status) >= 0) out.append(u' ');
    last = end;
  }
  out.append(input, last, input.length() - last);
  std::string result;
  out.toUTF8String(result);
  return result;
}

ParakeetWord build_parakeet_word(std::span<const TimedPiece> pieces) {
  ParakeetWord word;
  std::string text;
  for (const auto& piece : pieces) {
    std::string_view t = piece.text;
    if (t.size() > 2 && t.starts_with(kMarker))
      t.remove_prefix(kMarker.size());
    else if (t.starts_with(' '))
      t.remove_prefix(1);
    text += t;
  }
  word.text = trim_unicode(text);
  word.pieces.assign(pieces.begin(), pieces.end());
  if (!pieces.empty()) {
    word.start = pieces.front().start;
    word.end = pieces.back().end;
  }
  return word;
}

std::vector<OnnxSegment> parakeet_segments(std::span<const std::string> pieces,
                                           std::span<const float> timestamps) {
  const size_t count = std::min(pieces.size(), timestamps.size());
  std::vector<TimedPiece> tokens;
  // A piece ends where the next begins, so times 0.8 and 0.96 give ends 0.96 and 1.01.
  for (size_t i = 0; i < count; ++i)
    tokens.push_back({pieces[i], timestamps[i],
                      i + 1 < count ? timestamps[i + 1] : timestamps[i] + kLastTokenSeconds,
                      trim_unicode(pieces[i]).empty()});

  std::vector<ParakeetWord> words;
  std::vector<TimedPiece> run;
  const auto close_run = [&] {
    if (run.empty()) return;
    ParakeetWord word = build_parakeet_word(run);
    // A run holding just a marker gives empty text and is dropped.
    if (!word.text.empty()) words.push_back(std::move(word));
    run.clear();
  };
  for (const auto& token : tokens) {
    // Pieces with nothing left after trimming are skipped before the boundary test, so they
    // neither join nor close a word.
    if (token.blank) continue;
    if (token.text.starts_with(' ') || token.text.starts_with(kMarker)) close_run();
    run.push_back(token);
  }
  close_run();

  std::vector<OnnxSegment> segments;
  std::vector<const ParakeetWord*> collected;
  for (size_t i = 0; i < words.size(); ++i) {
    // words no longer grows at this point, so pointers to its elements stay valid.
    collected.push_back(&words[i]);
    // The mark may stand anywhere in the word, and the last word closes a segment even without
    // one, so trailing words are not lost.
    const bool closes = words[i].text.find_first_of(".!?") != std::string::npos || i + 1 == words.size();
    if (!closes) continue;
    OnnxSegment segment{"", collected.front()->start, collected.back()->end};
    for (const ParakeetWord* w : collected) segment.text += (segment.text.empty() ? "" : " ") + w->text;
    segments.push_back(std::move(segment));
    collected.clear();
  }
  return segments;
}

}  // namespace parlen::onnx
