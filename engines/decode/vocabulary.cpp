/*
 * Loads vocabulary files into lookup tables, after checking that the whole file is UTF-8. Both
 * loaders pass each line through for_each_line, parse the id strictly, and hold pieces to the same
 * length limit. They differ in where the id sits: load_tokens_file takes what follows the last
 * white space and fills a map, while load_vocab_file takes the second space-separated field and
 * fills an array indexed by id. The remaining functions decode a loaded map in place or search a
 * loaded table by piece.
 */
#include "engines/decode/vocabulary.h"

#include <array>
#include <cerrno>
#include <charconv>

#include "base/utf8.h"
#include "engines/onnx_runtime/model_files.h"
#include "engines/onnx_runtime/onnx_log.h"

namespace parlen::onnx {

namespace {

constexpr std::string_view kTarget = "parlen_engines::decode::vocabulary";

OnnxResult<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path, ENOENT);
  if (bytes.ok() && !is_valid_utf8(*bytes))
    return OnnxEngineError::io(std::make_error_code(std::errc::illegal_byte_sequence));
  return bytes;
}

// Lines split at "\n", a "\r" before it dropped.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  if (text.front() == '-' && (plus || !allow_minus)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The start of the last white-space code point of `line`, or npos.
size_t last_space(std::string_view line, size_t& space_len) {
  for (size_t i = line.size(); i > 0;) {
    size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    const std::string piece(line.substr(start, i - start));
    const std::string trimmed = trim_unicode(piece);
    if (trimmed.empty() && !piece.empty()) {
      space_len = i - start;
      return start;
    }
    i = start;
  }
  return std::string_view::npos;
}

std::string quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

// The search resumes behind the inserted text, so a replacement is never scanned again. `from`
// must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, canonical padding, no trailing bits.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t pad = 0;
    // Padding is recognised only in the last group of four; elsewhere "=" has no value and the
    // text is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = base64_value(text[i + k]);
        if (v < 0) return std::nullopt;
      }
      bits = (bits << 6) | static_cast<uint32_t>(v);
    }
    // Bits that belong to no output byte must be zero. "QQ==" gives 0x410000 and decodes to "A";
    // "AB==" gives 0x001000 and is refused.
    if (pad == 2 && (bits & 0xFFFF)) return std::nullopt;
    if (pad == 1 && (bits & 0xFF)) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace

std::optional<OnnxEngineError> check_piece_length(std::string_view piece, int64_t id,
                                                  const std::filesystem::path& path) {
  if (piece.size() <= kMaxPieceBytes) return std::nullopt;
  return OnnxEngineError::config("vocabulary piece " + std::to_string(id) + " in " + quoted(path) + " is " +
                                 std::to_string(piece.size()) + " bytes long, more than the " +
                                 std::to_string(kMaxPieceBytes) + " bytes a vocabulary piece may hold");
}

OnnxResult<TokenIdMap> load_tokens_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return text.error();
  TokenIdMap map;
  std::optional<OnnxEngineError> too_long;
  for_each_line(*text, [&](std::string_view raw) {
    const std::string line = trim_unicode(raw);
    // The callback cannot stop the iteration, so once a piece is too long the remaining lines are
    // passed over and that first error is returned.
    if (line.empty() || too_long) return;
    size_t space_len = 0;
    const size_t at = last_space(line, space_len);
    if (at == std::string_view::npos) return;
    // The piece may itself contain spaces: "a b 7" is piece "a b" with id 7. Negative ids are
    // accepted here.
    auto id = parse_decimal<int64_t>(std::string_view(line).substr(at + space_len), true);
    if (!id) return;
    too_long = check_piece_length(std::string_view(line).substr(0, at), *id, path);
    // When an id is repeated, the last line wins.
    map[*id] = line.substr(0, at);
  });
  if (too_long) return *too_long;
  log(LogLevel::Info, kTarget, "Loaded " + std::to_string(map.size()) + " tokens from " + quoted(path));
  return map;
}

// Pieces that do not decode stay as they are: "abcd" yields the bytes 69 B7 1D, which are not
// UTF-8. Run it once per map, since decoded text can itself be Base64: "QUFBQQ==" becomes "AAAA",
// which a second run would decode again.
void decode_base64_tokens(TokenIdMap& map) {
  for (auto& [id, piece] : map) {
    auto decoded = decode_base64(piece);
    if (decoded && is_valid_utf8(*decoded)) piece = std::move(*decoded);
  }
}

OnnxResult<PieceTable> load_vocab_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return text.error();
  // These views point into `text`, which has to live until the table is filled.
  std::vector<std::pair<std::string_view, uint64_t>> lines;
  PieceTable table;
  uint64_t max_id = 0;
  bool any = false;
  std::optional<uint64_t> too_large;
  std::optional<OnnxEngineError> too_long;
  for_each_line(*text, [&](std::string_view raw) {
    // Only the end is trimmed, so the first space found is still the one that closes the piece.
    const std::string_view line = trim_unicode_end(raw);
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) return;
    // Anything after a second space is ignored: in "the 12 -3.5" the id is 12.
    const size_t second = line.find(' ', first + 1);
    const std::string_view id_text = line.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    auto id = parse_decimal<uint64_t>(id_text, false);
    if (!id) return;
    // Ids are bounded before the table is sized, because the highest id alone decides how much is
    // allocated.
    if (*id > kMaxVocabularyId) {
      too_large = *id;
      return;
    }
    const std::string_view piece = line.substr(0, first);
    if (!too_long) too_long = check_piece_length(piece, static_cast<int64_t>(*id), path);
    if (piece == "<blk>") table.blank_id = *id;
    lines.emplace_back(piece, *id);
    max_id = any ? std::max(max_id, *id) : *id;
    any = true;
  });
  // An id out of range is reported ahead of a piece that is too long, whichever came first in the
  // file.
  if (too_large)
    return OnnxEngineError::config("vocabulary id " + std::to_string(*too_large) + " in " + quoted(path) +
                                   " exceeds the largest accepted id " + std::to_string(kMaxVocabularyId));
  if (too_long) return *too_long;
  // Ids 0 and 5 alone give six entries, with 1 to 4 empty. A file without usable lines gives a
  // single empty piece.
  table.pieces.assign(any ? max_id + 1 : 1, std::string());
  // Filled in file order, so the last line for an id wins. Lengths were checked on the raw piece,
  // where the marker still takes three bytes.
  for (const auto& [piece, id] : lines) table.pieces[id] = replace_all(std::string(piece), "\u2581", " ");
  log(LogLevel::Info, kTarget,
      "Loaded " + std::to_string(table.pieces.size()) + " vocab tokens from " + quoted(path));
  return table;
}

// Ids are visited in ascending order, so a later duplicate overwrites the earlier one.
PieceIndex build_token_index(const PieceTable& table) {
  PieceIndex index;
  for (uint64_t id = 0; id < table.pieces.size(); ++id)
    if (!table.pieces[id].empty()) index[table.pieces[id]] = id;
  return index;
}

std::optional<uint64_t> find_endoftext_id(const PieceIndex& index) {
  const auto it = index.find("<|endoftext|>");
  if (it == index.end()) return std::nullopt;
  return it->second;
}

}  // namespace parlen::onnx
