/*
 * Replaces words of a transcript that are spelled or sound much like one of the user's custom
 * words. apply_custom_words walks the text from left to right, joins up to three neighbouring
 * words into a normalized candidate, scores it against the prepared entries by edit distance and
 * sound code, and takes the lowest score under the threshold. Normalized forms serve for
 * comparison alone: the output uses the custom word as listed, adapted to the case of the first
 * replaced word and set between the outer punctuation.
 */
#include "src/audio_toolkit/text/custom_words.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "src/audio_toolkit/text/unicode_text.h"

namespace parlen::text {

namespace {

// Joining words lets "note book" match the custom word "notebook".
constexpr size_t kMaxWindowWords = 3;
constexpr size_t kMaxCandidateChars = 50;
// Words that sound alike (same sound code) are treated as much closer than their spelling says.
constexpr double kPhoneticFactor = 0.3;

// True for an empty string too, so callers test for that themselves. A non-ASCII letter fails,
// which keeps such words out of the matching.
bool is_ascii_alnum_lower(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool is_ascii_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Sound-code digit of each letter a..z; 'h' and 'w' are markers that vanish before runs merge.
constexpr char kMarker = '*';
constexpr char kLetterCodes[] = "01230120022455012623010202";
//                               abcdefghijklmnopqrstuvwxyz
char letter_code(char c) {
  // `c` must be a to z because it indexes the table; callers check this with is_ascii_letters
  // first.
  if (c == 'h' || c == 'w') return kMarker;
  return kLetterCodes[c - 'a'];
}

// The leading and trailing runs of non-alphanumeric characters of a word. A word without
// any alphanumeric character is both its leading and its trailing edge.
struct WordEdges {
  std::string_view leading;
  std::string_view trailing;
};

// "(hello)," gives "(" and "),"; punctuation inside a word, as in "don't", belongs to neither
// edge.
WordEdges word_edges(std::string_view word) {
  size_t first_alnum = std::string_view::npos;
  size_t after_last_alnum = 0;
  size_t i = 0;
  while (i < word.size()) {
    // Decoding moves i forward, so `at` is where the character starts and i is where it ends.
    const size_t at = i;
    if (is_alphanumeric(next_code_point(word, i))) {
      if (first_alnum == std::string_view::npos) first_alnum = at;
      after_last_alnum = i;
    }
  }
  if (first_alnum == std::string_view::npos) return {word, word};
  return {word.substr(0, first_alnum), word.substr(after_last_alnum)};
}

// A first word all in capitals raises the whole replacement and a leading capital raises its first
// character; otherwise the custom word keeps the user's spelling.
std::string apply_case_of(std::string_view first_word, const std::string& replacement) {
  bool all_upper = true;
  bool first_upper = false;
  size_t i = 0;
  bool first = true;
  while (i < first_word.size()) {
    const bool upper = is_uppercase(next_code_point(first_word, i));
    if (first) first_upper = upper;
    first = false;
    all_upper = all_upper && upper;
  }
  if (all_upper) return to_upper(replacement);
  if (first_upper && !replacement.empty()) {
    size_t j = 0;
    const UChar32 c = next_code_point(replacement, j);
    std::string mapped = upper_char(c);
    size_t k = 0;
    std::string out;
    append_code_point(out, next_code_point(mapped, k));
    // j stands after the first character, so the rest follows unchanged.
    out.append(replacement, j);
    return out;
  }
  return replacement;
}

struct Match {
  size_t window = 0;
  size_t entry_index = 0;  // index into the custom word list
  double score = 0;
};

}  // namespace

// Keeps letters and digits in lower case and drops the rest: "Wi-Fi" becomes "wifi".
std::string normalize_word(std::string_view word) {
  std::string out;
  size_t i = 0;
  while (i < word.size()) {
    const UChar32 c = next_code_point(word, i);
    if (!is_alphanumeric(c)) continue;
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      out += lower_char(c);
    }
  }
  return out;
}

// A word with '&' can give two entries with the same index: "R&D" yields "rd" and "randd", so the
// spoken "R and D" matches as well. The index is stored because skipped words make positions in
// the two lists differ.
std::vector<CustomWordEntry> build_custom_word_entries(const std::vector<std::string>& custom_words) {
  std::vector<CustomWordEntry> entries;
  for (size_t index = 0; index < custom_words.size(); ++index) {
    const std::string& word = custom_words[index];
    const std::string plain = normalize_word(word);
    if (!plain.empty() && is_ascii_alnum_lower(plain)) entries.push_back({plain, index});
    if (word.find('&') == std::string::npos) continue;
    std::string spelled;
    for (char c : word) spelled += c == '&' ? std::string(" and ") : std::string(1, c);
    std::string with_and = normalize_word(spelled);
    if (!with_and.empty() && is_ascii_alnum_lower(with_and) && with_and != plain)
      entries.push_back({std::move(with_and), index});
  }
  return entries;
}

// Needs lower-case ASCII letters. The first letter is kept and the others become digits: "robert"
// turns into r01063 and then r163, and "rupert" gives the same code.
std::string phonetic_code(std::string_view letters) {
  if (letters.empty()) return {};
  std::string symbols(1, letters[0]);
  for (size_t i = 1; i < letters.size(); ++i) {
    const char code = letter_code(letters[i]);
    if (code != kMarker) symbols += code;
  }
  std::string collapsed;
  for (char s : symbols)
    if (collapsed.empty() || collapsed.back() != s) collapsed += s;
  std::string code;
  // Zeros go after the merge, so a vowel keeps equal digits apart: "banana" is b05050, then b55,
  // padded to b550.
  for (size_t i = 0; i < collapsed.size() && code.size() < 4; ++i)
    if (i == 0 || collapsed[i] != '0') code += collapsed[i];
  code.resize(4, '0');
  return code;
}

// Keeps one row of the distance table: row[j] still holds the value for the shorter prefix of `a`
// until it is overwritten, and `diagonal` saves the one before it.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

namespace {

// Sound codes of the entries, computed once per call (empty for entries with digits).
struct ScoredEntry {
  // Points into the entries vector of apply_custom_words, which must not grow while this is in
  // use.
  const CustomWordEntry* entry;
  bool letters_only;
  std::string code;
};

std::optional<Match> best_for_candidate(const std::string& candidate, const std::vector<ScoredEntry>& entries,
                                        double threshold) {
  const bool candidate_letters = is_ascii_letters(candidate);
  std::string candidate_code;
  std::optional<Match> best;
  for (const ScoredEntry& scored : entries) {
    const std::string& normalized = scored.entry->normalized;
    const double c = static_cast<double>(candidate.size());
    const double e = static_cast<double>(normalized.size());
    const double m = std::max(c, e);
    // Skips pairs whose lengths differ by more than 2 or a quarter of the longer one, whichever is
    // larger; for 12 characters that is 3.
    if (std::max(0.25 * m, 2.0) < std::fabs(c - e)) continue;
    double score = static_cast<double>(edit_distance(candidate, normalized)) / m;
    if (candidate_letters && scored.letters_only) {
      if (candidate_code.empty()) candidate_code = phonetic_code(candidate);
      // "grafite" and "graphite" are 2 edits apart, so 2 / 8 = 0.25; both have code g613, which
      // lowers the score to 0.075, below a threshold of 0.18.
      if (candidate_code == scored.code) score *= kPhoneticFactor;
    }
    // Both comparisons are strict: a score equal to the threshold is no match, and on a tie the
    // earlier entry stays. The caller fills in the window.
    if (score < threshold && (!best || score < best->score)) best = Match{0, scored.entry->index, score};
  }
  return best;
}

}  // namespace

std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold) {
  const std::vector<CustomWordEntry> entries = build_custom_word_entries(custom_words);
  std::vector<ScoredEntry> scored;
  scored.reserve(entries.size());
  for (const CustomWordEntry& entry : entries) {
    const bool letters = is_ascii_letters(entry.normalized);
    scored.push_back({&entry, letters, letters ? phonetic_code(entry.normalized) : std::string()});
  }

  const std::vector<std::string_view> words = split_whitespace(text);
  const size_t n = words.size();
  std::vector<std::string> normalized(n);
  std::vector<WordEdges> edges(n);
  for (size_t i = 0; i < n; ++i) {
    normalized[i] = normalize_word(words[i]);
    edges[i] = word_edges(words[i]);
  }

  std::vector<std::string> output;
  size_t p = 0;
  while (p < n) {
    std::optional<Match> best;
    // Goes from the longest window down, so with the strict comparison below a tie is won by the
    // longer one.
    for (size_t w = kMaxWindowWords; w >= 1; --w) {
      if (p + w > n) continue;
      bool spans_punctuation = false;
      // Words are not joined across punctuation: "note, book" is never tried as "notebook".
      for (size_t k = p; k + 1 < p + w; ++k)
        spans_punctuation = spans_punctuation || !edges[k].trailing.empty();
      if (spans_punctuation) continue;
      std::string candidate;
      for (size_t k = p; k < p + w; ++k) candidate += normalized[k];
      if (candidate.empty() || candidate.size() > kMaxCandidateChars || !is_ascii_alnum_lower(candidate))
        continue;
      std::optional<Match> window_best = best_for_candidate(candidate, scored, threshold);
      if (window_best && (!best || window_best->score < best->score)) {
        best = window_best;
        best->window = w;
      }
    }
    if (!best) {
      output.emplace_back(words[p]);
      ++p;
      continue;
    }
    const std::string_view first = words[p];
    std::string replaced(edges[p].leading);
    replaced += apply_case_of(first, custom_words[best->entry_index]);
    // The closing punctuation comes from the last word of the window: "(note book)," becomes
    // "(notebook),".
    replaced += edges[p + best->window - 1].trailing;
    output.push_back(std::move(replaced));
    // Moves past all replaced words, so none of them is matched a second time.
    p += best->window;
  }

  // Words are joined by single spaces, so line breaks and runs of spaces in the input are not
  // kept.
  std::string joined;
  for (size_t i = 0; i < output.size(); ++i) {
    if (i) joined += ' ';
    joined += output[i];
  }
  return joined;
}

}  // namespace parlen::text
