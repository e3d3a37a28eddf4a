// Text to token ids: pre-tokenizer split by character classes, bottom-up BPE merging of
// each piece, vocabulary lookup with a per-character or per-byte fallback.
#include <cstring>
#include <queue>

#include "speech/core/tokenizer.h"
#include "speech/core/unicode.h"

namespace transcribe {
namespace {

using unicode::category_flags;

bool is_letter(uint32_t cp) {
  return (category_flags(cp) & unicode::FLAG_LETTER) != 0;
}
bool is_number(uint32_t cp) {
  return (category_flags(cp) & unicode::FLAG_NUMBER) != 0;
}
bool is_space(uint32_t cp) {
  return (category_flags(cp) & unicode::FLAG_WHITESPACE) != 0;
}
bool is_newline(uint32_t cp) {
  return cp == 0x0A || cp == 0x0D;
}

// What the pre-tokenizers treat as punctuation: no whitespace, letter or number bit, but
// some other category bit.
bool is_mark_like(uint32_t cp) {
  const uint16_t f = category_flags(cp);
  return (f & (unicode::FLAG_WHITESPACE | unicode::FLAG_LETTER | unicode::FLAG_NUMBER)) == 0 &&
         (f & 0x0F9) != 0;
}

// Folds ASCII only, which is enough for the contraction letters it is compared with.
uint32_t ascii_lower(uint32_t cp) {
  return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
}

// With max_digits 1, "2024" becomes four pieces; with 3 it becomes "202" and "4".
struct SplitStyle {
  int max_digits;     // numbers per piece
  bool newline_tail;  // mark-like runs swallow the newlines after them
};

// The qwen2 split and its granite variant; returns the piece end offsets.
std::vector<size_t> qwen2_piece_ends(const std::vector<uint32_t>& cps, SplitStyle style) {
  std::vector<size_t> ends;
  const size_t n = cps.size();
  size_t p = 0;
  auto run_end = [&](size_t from, bool (*pred)(uint32_t)) {
    while (from < n && pred(cps[from])) ++from;
    return from;
  };
  while (p < n) {
    const uint32_t c = cps[p];
    // Zero means that no rule has matched yet; a real end is at least p + 1. The rules run in
    // order and the first match wins.
    size_t e = 0;
    if (!is_newline(c)) {
      // Contractions are tried before the letter run, which would otherwise take the apostrophe as
      // its lead: "'started" splits into "'s" and "tarted". Case is ignored, so "'LL" matches too.
      if (c == '\'' && p + 1 < n) {
        const uint32_t x = ascii_lower(cps[p + 1]);
        if (x == 's' || x == 't' || x == 'm' || x == 'd') {
          e = p + 2;
        } else if (p + 2 < n) {
          const uint32_t y = ascii_lower(cps[p + 2]);
          if ((x == 'r' && y == 'e') || (x == 'v' && y == 'e') || (x == 'l' && y == 'l')) e = p + 3;
        }
      }
      // One leading character that is neither a letter, a number nor a newline joins the letters
      // after it, so " world" and "(abc" are one piece each.
      if (e == 0 && !is_number(c) && (is_letter(c) || (p + 1 < n && is_letter(cps[p + 1])))) {
        e = run_end(p + 1, is_letter);
      }
    }
    if (e == 0 && is_number(c)) {
      e = p + 1;
      while (e < n && e - p < static_cast<size_t>(style.max_digits) && is_number(cps[e])) ++e;
    }
    if (e == 0) {
      // A space may lead a run of marks, as in " !!". A single space that ends the text is also
      // taken here, as a piece of its own.
      const bool lead_space = c == ' ';
      const uint32_t t = lead_space && p + 1 < n ? cps[p + 1] : c;
      if (is_mark_like(t) || (lead_space && p + 1 == n)) {
        e = run_end(lead_space ? p + 1 : p, is_mark_like);
        // With newline_tail set, "!" and two newlines form one piece; without it the newlines are
        // split off.
        if (style.newline_tail) e = run_end(e, is_newline);
      }
    }
    // A whitespace run is cut after its last newline. Two spaces, a newline, two spaces and "b"
    // give a piece of the first three characters, then " ", then " b".
    if (e == 0 && is_space(c)) {
      const size_t run = run_end(p, is_space);
      size_t last_newline = 0;
      for (size_t i = p; i < run; ++i) {
        if (is_newline(cps[i])) last_newline = i + 1;
      }
      if (last_newline != 0) {
        e = last_newline;
      } else if (run - p >= 2 && run < n) {
        // Holds back the last whitespace character so that it can lead the next word; a run that
        // ends the text stays whole.
        e = run - 1;
      } else {
        e = run;
      }
    }
    // Anything unmatched becomes a piece by itself, which also guarantees that the loop advances.
    if (e == 0) e = p + 1;
    ends.push_back(e);
    p = e;
  }
  return ends;
}

// Expects ascending offsets no greater than cps.size(), each piece starting where the last one
// ended. With byte_level, every UTF-8 byte is replaced by its mapped character, the form in which
// byte-level vocabularies and merge rules are written.
std::vector<std::string> pieces_from_ends(const std::vector<uint32_t>& cps, const std::vector<size_t>& ends,
                                          bool byte_level) {
  std::vector<std::string> pieces;
  pieces.reserve(ends.size());
  size_t start = 0;
  for (size_t end : ends) {
    std::string utf8;
    for (size_t i = start; i < end; ++i) utf8 += unicode::encode_utf8(cps[i]);
    if (byte_level) {
      std::string mapped;
      for (unsigned char b : utf8) mapped += unicode::byte_to_mapped_char(b);
      pieces.push_back(std::move(mapped));
    } else {
      pieces.push_back(std::move(utf8));
    }
    start = end;
  }
  return pieces;
}

// A view into the piece being encoded, which must outlive it. prev and next are indices into the
// symbol list, -1 at either end. A length of 0 marks a symbol absorbed by its left neighbour.
struct MergeSymbol {
  const char* text;
  size_t length;
  int prev;
  int next;
};

// A snapshot of two neighbours at queueing time. It owns its text, so it can be compared later
// with what the symbols have become.
struct MergeCandidate {
  int32_t left;
  int32_t right;
  std::string text;
  int32_t rank;
  size_t length;
};

struct CandidateAfter {
  bool operator()(const MergeCandidate& a, const MergeCandidate& b) const {
    // priority_queue serves its largest element first, so the comparison is reversed: the lowest
    // rank comes out first, and the leftmost pair among equals.
    return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
  }
};

using MergeQueue = std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, CandidateAfter>;

enum class MergeRule { ByteLevel, RawBytes };

void queue_candidate(const Tokenizer& tok, MergeRule rule, const std::vector<MergeSymbol>& symbols, int left,
                     int right, MergeQueue& queue) {
  // A neighbour of -1 lies beyond the piece, so callers need not test for the ends.
  if (left < 0 || right < 0) return;
  const MergeSymbol& l = symbols[left];
  const MergeSymbol& r = symbols[right];
  std::string merged(l.text, l.length);
  merged.append(r.text, r.length);
  int32_t rank = -1;
  if (rule == MergeRule::ByteLevel) {
    // The key must be built just as Tokenizer::load builds it, or no rule is found.
    std::string key(l.text, l.length);
    key.push_back(kMergeSeparator);
    key.append(r.text, r.length);
    auto it = tok.merge_ranks.find(key);
    if (it == tok.merge_ranks.end()) return;
    rank = it->second;
  } else {
    // Raw byte vocabularies are merged without a rule list: a pair may merge when its joined text
    // is a token, and the lower token id goes first.
    auto it = tok.vocab.find(merged);
    if (it == tok.vocab.end()) return;
    rank = it->second;
  }
  const size_t length = merged.size();
  queue.push(MergeCandidate{left, right, std::move(merged), rank, length});
}

// Merges one piece and appends its ids; false (after logging) when a fallback fails.
bool encode_piece(const Tokenizer& tok, MergeRule rule, const std::string& piece, std::vector<int32_t>& out) {
  std::vector<MergeSymbol> symbols;
  symbols.reserve(64);
  for (size_t pos = 0; pos < piece.size();) {
    size_t len = 1;
    if (rule == MergeRule::ByteLevel) {
      // Byte-level pieces start as one symbol per mapped character, raw ones as one symbol per
      // byte.
      len = std::min<size_t>(unicode::utf8_seq_len(static_cast<uint8_t>(piece[pos])), piece.size() - pos);
    }
    const int index = static_cast<int>(symbols.size());
    symbols.push_back(MergeSymbol{piece.data() + pos, len, index - 1, -1});
    if (index > 0) symbols[index - 1].next = index;
    pos += len;
  }

  MergeQueue queue;
  for (size_t i = 1; i < symbols.size(); ++i) queue_candidate(tok, rule, symbols, int(i) - 1, int(i), queue);
  while (!queue.empty()) {
    MergeCandidate best = queue.top();
    queue.pop();
    MergeSymbol& l = symbols[best.left];
    MergeSymbol& r = symbols[best.right];
    // Outdated candidates stay queued and are dropped here. In "abc", once "ab" has merged, symbol
    // 1 has length 0 and the queued "bc" is skipped. Lengths only grow or fall to 0, so an
    // unchanged sum means that neither side has merged since.
    if (l.length == 0 || r.length == 0 || l.length + r.length != best.length) continue;
    if (std::memcmp(l.text, best.text.data(), l.length) != 0 ||
        std::memcmp(r.text, best.text.data() + l.length, r.length) != 0) {
      continue;
    }
    // Neighbouring symbols are adjacent in the piece, so lengthening the left view covers both
    // without a copy.
    l.length += r.length;
    r.length = 0;
    l.next = r.next;
    if (r.next >= 0) symbols[r.next].prev = best.left;
    // The grown symbol forms new pairs with both neighbours; the old pairs no longer match.
    queue_candidate(tok, rule, symbols, l.prev, best.left, queue);
    queue_candidate(tok, rule, symbols, best.left, l.next, queue);
  }

  // Symbol 0 can start the walk because only right-hand symbols are absorbed.
  for (int i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
    const MergeSymbol& s = symbols[i];
    if (s.length == 0) continue;
    const std::string text(s.text, s.length);
    if (auto it = tok.vocab.find(text); it != tok.vocab.end()) {
      out.push_back(it->second);
      continue;
    }
    // A merge rule may produce text that the vocabulary lacks, so the symbol is then looked up one
    // mapped character at a time.
    if (rule == MergeRule::ByteLevel) {
      for (size_t pos = 0; pos < text.size();) {
        const size_t len =
            std::min<size_t>(unicode::utf8_seq_len(static_cast<uint8_t>(text[pos])), text.size() - pos);
        const std::string ch = text.substr(pos, len);
        auto it = tok.vocab.find(ch);
        if (it == tok.vocab.end()) {
          log_printf(LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")", ch.c_str());
          return false;
        }
        out.push_back(it->second);
        pos += len;
      }
    } else {
      for (unsigned char b : text) {
        auto it = tok.vocab.find(std::string(1, static_cast<char>(b)));
        if (it == tok.vocab.end()) {
          log_printf(LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab", b);
          return false;
        }
        out.push_back(it->second);
      }
    }
  }
  return true;
}

}  // namespace

// Unlike the qwen2 split, this one matches contractions in lower case only, lets only a space lead
// a run, and puts no limit on digits: " 2024" is one piece.
std::vector<size_t> gpt2_piece_ends(const std::vector<uint32_t>& cps) {
  std::vector<size_t> ends;
  const size_t n = cps.size();
  auto run_end = [&](size_t from, bool (*pred)(uint32_t)) {
    while (from < n && pred(cps[from])) ++from;
    return from;
  };
  size_t p = 0;
  while (p < n) {
    const uint32_t c = cps[p];
    size_t e = 0;
    if (c == '\'' && p + 1 < n) {
      const uint32_t x = cps[p + 1];
      if (x == 's' || x == 't' || x == 'm' || x == 'd') {
        e = p + 2;
      } else if (p + 2 < n) {
        const uint32_t y = cps[p + 2];
        if ((x == 'r' && y == 'e') || (x == 'v' && y == 'e') || (x == 'l' && y == 'l')) e = p + 3;
      }
    }
    // s skips one leading space. If that space ends the text, s equals n and the whitespace rule
    // below takes over.
    const size_t s = c == ' ' ? p + 1 : p;
    if (e == 0 && s < n) {
      if (is_letter(cps[s])) {
        e = run_end(s, is_letter);
      } else if (is_number(cps[s])) {
        e = run_end(s, is_number);
      } else if (is_mark_like(cps[s])) {
        e = run_end(s, is_mark_like);
      }
    }
    if (e == 0 && is_space(c)) {
      const size_t run = run_end(p, is_space);
      // In "a   b" the run covers offsets 1 to 3, so ends 2 and 3 are pushed and the third space
      // goes into " b". Whitespace that ends the text stays one piece.
      if (run == n || run - p == 1) {
        e = run;
      } else {
        // Every whitespace before the last is a piece of its own; the last one leads the
        // next word.
        for (size_t i = p + 1; i < run - 1; ++i) ends.push_back(i);
        e = run - 1;
      }
    }
    if (e == 0) e = p + 1;
    ends.push_back(e);
    p = e;
  }
  return ends;
}

std::vector<std::string> pretokenize_qwen2(const std::string& text) {
  const auto cps = unicode::decode_utf8(text);
  return pieces_from_ends(cps, qwen2_piece_ends(cps, SplitStyle{1, true}), true);
}

std::vector<std::string> pretokenize_granite(const std::string& text) {
  const auto cps = unicode::decode_utf8(text);
  return pieces_from_ends(cps, qwen2_piece_ends(cps, SplitStyle{3, false}), true);
}

std::vector<std::string> pretokenize_gpt2(const std::string& text) {
  const auto cps = unicode::decode_utf8(text);
  return pieces_from_ends(cps, gpt2_piece_ends(cps), true);
}

std::vector<std::string> pretokenize_raw_bytes(const std::string& text) {
  const auto cps = unicode::decode_utf8(text);
  // The last argument keeps the pieces as plain UTF-8, because this vocabulary is matched on real
  // bytes.
  return pieces_from_ends(cps, gpt2_piece_ends(cps), false);
}

transcribe_status Tokenizer::encode(const std::string& text, std::vector<int32_t>& out) const {
  out.clear();
  std::vector<std::string> pieces;
  MergeRule rule = MergeRule::ByteLevel;
  if (kind == TokenizerKind::RawBytes) {
    // Checked before the empty text, so a tokenizer without a vocabulary reports its error even
    // when there is nothing to encode. The merge rules below are checked in the same order.
    if (tokens.empty()) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (text.empty()) return TRANSCRIBE_OK;
    if (!pre.empty() && pre != "gpt2") {
      log_printf(LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                 pre.c_str());
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    pieces = pretokenize_raw_bytes(text);
    rule = MergeRule::RawBytes;
  } else {
    // Tests model rather than kind; "unigram" and "bpe" models end here.
    if (model != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (merge_ranks.empty()) {
      log_printf(
          LOG_ERROR,
          "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (text.empty()) return TRANSCRIBE_OK;
    if (pre == "gpt2") {
      pieces = pretokenize_gpt2(text);
    } else if (pre == "granite") {
      pieces = pretokenize_granite(text);
    } else {
      if (!pre.empty() && pre != "qwen2") {
        log_printf(LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                   pre.c_str());
      }
      pieces = pretokenize_qwen2(text);
    }
  }
  for (const std::string& piece : pieces) {
    // On failure out still holds the ids of the pieces before this one, so use it only after
    // TRANSCRIBE_OK.
    if (!encode_piece(*this, rule, piece, out)) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
