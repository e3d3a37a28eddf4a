// The session's results from the decoder's emissions: tokens with their times, words
// split at the SentencePiece word boundary, one segment, the texts, and the granularity
// the caller asked for.
#include <cmath>
#include <cstring>

#include "speech/core/tokenizer.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/run.h"
#include "speech/models/parakeet/session.h"

namespace transcribe::parakeet {
namespace {

// "▁" (U+2581), SentencePiece's mark of a word start.
constexpr char kWordStart[] = "\xE2\x96\x81";

// The size test keeps memcmp from reading past a piece shorter than the three-byte mark.
bool starts_word(const std::string& piece) {
  return piece.size() >= 3 && std::memcmp(piece.data(), kWordStart, 3) == 0;
}

bool is_lower_ascii(char c) {
  return c >= 'a' && c <= 'z';
}

bool is_ascii_letter(char c) {
  return is_lower_ascii(c) || (c >= 'A' && c <= 'Z');
}

// Two int32 fields of the C record packed into one 64-bit slot, first in the low half.
int64_t pack_pair(int32_t first, int32_t second) {
  // The inner uint32_t casts keep a negative first from spreading sign bits into second's half.
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(first)) |
                              static_cast<uint64_t>(static_cast<uint32_t>(second)) << 32);
}

}  // namespace

int64_t frame_to_ms(double frame_ms, int64_t frame) {
  // Rounds once from the frame number, so errors do not add up along the recording: at 12.5 ms per
  // frame, frame 3 is 37.5 ms and gives 38.
  return static_cast<int64_t>(std::llround(frame_ms * static_cast<double>(frame)));
}

// Accepts control tokens and pieces shaped like <en-US>: two or three lower-case letters, a
// hyphen, then two to four letters. A digit or other character in either part makes the piece
// ordinary text.
bool is_locale_tag_token(const Tokenizer& tokenizer, int32_t id) {
  if (tokenizer.is_control(id)) return true;
  const std::string& piece = tokenizer.token_to_piece(id);
  if (piece.size() < 7 || piece.front() != '<' || piece.back() != '>') return false;
  size_t i = 1;
  size_t lower = 0;
  while (i < piece.size() && is_lower_ascii(piece[i])) ++i, ++lower;
  if (lower < 2 || lower > 3 || i >= piece.size() || piece[i] != '-') return false;
  ++i;
  size_t letters = 0;
  while (i < piece.size() && is_ascii_letter(piece[i])) ++i, ++letters;
  return letters >= 2 && letters <= 4 && i == piece.size() - 1;
}

// Drops leading and trailing spaces and reduces each run of spaces to one. Other whitespace is
// kept.
std::string collapse_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Removes detail finer than g and returns the granularity used. The removal cannot be undone, so
// callers that still need tokens or words must run it last.
int32_t apply_granularity(ParakeetSession& s, int32_t g) {
  if (g == TRANSCRIBE_TIMESTAMPS_DEFAULT) g = TRANSCRIBE_TIMESTAMPS_TOKEN;
  if (g == TRANSCRIBE_TIMESTAMPS_WORD) {
    s.tokens.clear();
    for (WordResult& w : s.words) {
      // With the tokens gone, the word's first token and token count, held in word_index, would
      // point at nothing, so both are zeroed.
      w.extra[1] = 0;
      w.word_index = 0;
    }
    for (SegmentResult& seg : s.segments) seg.aux1 = 0;
  } else if (g == TRANSCRIBE_TIMESTAMPS_SEGMENT || g == TRANSCRIBE_TIMESTAMPS_NONE) {
    s.tokens.clear();
    s.words.clear();
    for (SegmentResult& seg : s.segments) {
      seg.aux0 = 0;
      seg.aux1 = 0;
      if (g == TRANSCRIBE_TIMESTAMPS_NONE) seg.t0_ms = seg.t1_ms = 0;
    }
  }
  return g;
}

transcribe_status parakeet_build_results(ParakeetSession& s, const ParakeetModel& model,
                                         const transcribe_run_params* params) {
  const Tokenizer& tok = model.tokenizer;
  const bool keep_special = params != nullptr && (params->keep_special_tokens & 1) != 0;
  const double frame_ms = model.frame_ms();

  std::vector<int32_t> all_ids;
  // Runs parallel to s.tokens: entry i of both is the same token. The word ranges below rely on
  // this. all_ids also holds the dropped tags, for the raw text.
  std::vector<int32_t> kept_ids;
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  for (const DecoderEmission& e : s.emissions) {
    all_ids.push_back(e.token);
    if (!keep_special && is_locale_tag_token(tok, e.token)) continue;
    kept_ids.push_back(e.token);
    TokenResult t;
    t.id = e.token;
    t.text = tok.decode(&e.token, 1);
    t.p = e.confidence;
    t.t0_ms = frame_to_ms(frame_ms, e.frame);
    t.t1_ms = frame_to_ms(frame_ms, static_cast<int64_t>(e.frame) + e.duration);
    t.extra[0] = 0;
    // A placeholder until the word loop assigns it. Token 0 opens a word even without the mark, so
    // each token ends up in one.
    t.extra[1] = -1;
    s.tokens.push_back(std::move(t));
  }
  // Having no tokens left after filtering is not an error; no word or segment is added.
  if (s.tokens.empty()) return TRANSCRIBE_OK;

  // Words: a piece that begins with the word mark starts a new word.
  std::vector<size_t> word_starts;
  for (size_t i = 0; i < kept_ids.size(); ++i) {
    if (i == 0 || starts_word(tok.token_to_piece(kept_ids[i]))) word_starts.push_back(i);
  }
  for (size_t w = 0; w < word_starts.size(); ++w) {
    const size_t first = word_starts[w];
    const size_t end = w + 1 < word_starts.size() ? word_starts[w + 1] : kept_ids.size();
    WordResult word;
    word.text = tok.decode(kept_ids.data() + first, static_cast<int32_t>(end - first));
    if (!word.text.empty() && word.text.front() == ' ') word.text.erase(0, 1);
    word.t0_ms = s.tokens[first].t0_ms;
    word.t1_ms = s.tokens[end - 1].t1_ms;
    word.extra[0] = 0;
    word.extra[1] = static_cast<int32_t>(first);
    word.word_index = static_cast<int32_t>(end - first);  // the token count of the C record
    for (size_t i = first; i < end; ++i) s.tokens[i].extra[1] = static_cast<int32_t>(w);
    s.words.push_back(std::move(word));
  }

  s.text = collapse_spaces(tok.decode(kept_ids.data(), static_cast<int32_t>(kept_ids.size())));
  s.raw_text = tok.decode(all_ids.data(), static_cast<int32_t>(all_ids.size()));

  SegmentResult seg;
  seg.text = s.text;
  seg.t0_ms = s.tokens.front().t0_ms;
  seg.t1_ms = s.tokens.back().t1_ms;
  // A single segment owns all words and tokens, so both ranges start at 0. merge_speaker_results
  // later rebases them when several speakers are joined.
  seg.aux0 = pack_pair(0, static_cast<int32_t>(s.words.size()));
  seg.aux1 = pack_pair(0, static_cast<int32_t>(s.tokens.size()));
  seg.speaker = 0;

  s.segments.push_back(std::move(seg));
  // Comes last, since it may clear the tokens and words from which the segment's times and counts
  // were taken.
  s.timestamp_kind =
      apply_granularity(s, params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_DEFAULT);
  s.valid = true;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
