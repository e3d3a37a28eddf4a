/*
 * Turns token ids into readable text along two routes. decode_token_ids goes straight from ids to
 * a string and understands byte-fallback pieces; ids_to_pieces followed by pieces_to_text keeps
 * the pieces separate in between and leaves byte spellings as they are. Both routes end by
 * trimming and closing the gap before apostrophes.
 */
#include "engines/decode/text_pieces.h"

#include "base/utf8.h"

namespace parlen::onnx {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// "<0x0A>" gives hi 0 and lo 10, hence byte 10. The prefix is matched exactly, so "<0X0A>" is an
// ordinary piece.
std::optional<uint8_t> parse_byte_fallback_piece(std::string_view piece) {
  if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
  const int hi = hex_digit(piece[3]), lo = hex_digit(piece[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

std::string replace_sentencepiece_marker(std::string_view text) {
  static constexpr std::string_view kMarker = "\u2581";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(kMarker)) {
      out.push_back(' ');
      i += kMarker.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Drops just the one space that touches the apostrophe: with two spaces before it, the first
// stays.
std::string remove_space_before_apostrophe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == '\'') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string decode_token_ids(const PieceTable& table, std::span<const uint64_t> ids) {
  // Bytes are gathered over all pieces before UTF-8 repair, because one character may span
  // several: "<0xC3>" then "<0xA9>" make a single "é".
  std::string bytes;
  for (const uint64_t id : ids) {
    if (id >= table.pieces.size()) continue;
    const std::string& piece = table.pieces[id];
    if (trim_unicode(piece).empty() || piece.starts_with("<|") || piece == "<unk>" || piece == "<pad>")
      continue;
    if (auto byte = parse_byte_fallback_piece(piece))
      bytes.push_back(static_cast<char>(*byte));
    else
      bytes += piece;
  }
  return remove_space_before_apostrophe(trim_unicode(utf8_lossy(bytes)));
}

// The views point into `table`, which must outlive them unchanged.
std::vector<std::string_view> ids_to_pieces(const PieceTable& table, std::span<const uint64_t> ids) {
  std::vector<std::string_view> pieces;
  for (const uint64_t id : ids)
    if (id < table.pieces.size() && table.pieces[id] != "<unk>") pieces.push_back(table.pieces[id]);
  return pieces;
}

std::string pieces_to_text(std::span<const std::string_view> pieces) {
  std::string text;
  for (const auto piece : pieces) text += replace_sentencepiece_marker(piece);
  return remove_space_before_apostrophe(trim_unicode(text));
}

}  // namespace parlen::onnx
