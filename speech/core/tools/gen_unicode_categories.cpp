// Writes the code point category table of the tokenizer's pre-tokenizers: sorted range
// starts with their category flag, one entry per change of flag, closed by U+110000.
// The system ICU may predate Unicode 15.1; the characters 15.1 added are assigned here.
#include <unicode/uchar.h>

#include <cstdio>

namespace {

constexpr int kUnassigned = 0x001, kNumber = 0x002, kLetter = 0x004, kSeparator = 0x008, kMark = 0x010,
              kPunctuation = 0x020, kSymbol = 0x040, kOther = 0x080;

struct Addition {
  UChar32 first, last;
  int flag;
};

// Unicode 15.1: CJK Unified Ideographs Extension I (Lo), four ideographic description
// characters and one CJK stroke (So).
constexpr Addition kUnicode151[] = {
    {0x2EBF0, 0x2EE5D, kLetter},
    {0x2FFC, 0x2FFF, kSymbol},
    {0x31EF, 0x31EF, kSymbol},
};

int category_flag(UChar32 cp) {
  for (const Addition& a : kUnicode151) {
    if (cp >= a.first && cp <= a.last) return a.flag;
  }
  switch (u_charType(cp)) {
    case U_UNASSIGNED:
      return kUnassigned;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return kNumber;
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return kLetter;
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return kSeparator;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return kMark;
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return kPunctuation;
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return kSymbol;
    default:
      return kOther;  // Cc, Cf, Cs, Co
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "// Generated from ICU %s (Unicode %s) plus the Unicode 15.1 additions.\n", U_ICU_VERSION,
               U_UNICODE_VERSION);
  int previous = -1;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    const int flag = category_flag(cp);
    if (flag != previous) {
      std::fprintf(out, "{0x%06X, 0x%03X},\n", static_cast<unsigned>(cp), flag);
      previous = flag;
    }
  }
  std::fprintf(out, "{0x110000, 0x000},\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
