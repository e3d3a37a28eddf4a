/*
 * Reads the vocabulary file into two maps, piece to id and id to piece, and builds the decoder
 * prompt from the first. Each line that is not blank holds a piece, a space and a decimal id; the
 * first bad line ends loading with its number in the error. The end-of-text piece must be present,
 * because the decoder needs its id to stop. Prompt building looks up a fixed sequence of pieces
 * and fails as a whole if one is absent.
 */
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "engines/decode/vocabulary.h"
#include "engines/onnx/canary/canary_engine.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "engines/onnx_runtime/session.h"
#include "engines/onnx_runtime/tensor_io.h"

namespace parlen::onnx {

namespace {

// A signed 64-bit decimal with an optional sign, and the error texts of a failed parse.
OnnxResult<int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') i = 1;
  if (i == text.size()) return std::string("invalid digit found in string");
  uint64_t magnitude = 0;
  // The negative range reaches one further, 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::string("invalid digit found in string");
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so magnitude never passes limit. For 9223372036854775808 the last
    // digit gives (limit - 8) / 10 = 922337203685477579, below the 922337203685477580 read so far,
    // and the number is refused.
    if (magnitude > (limit - digit) / 10)
      return std::string(negative ? "number too small to fit in target type"
                                  : "number too large to fit in target type");
    magnitude = magnitude * 10 + digit;
  }
  // Negating as unsigned lets -2^63 through, whose magnitude does not fit a positive int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

OnnxResult<CanaryVocabulary> load_canary_vocabulary(const std::filesystem::path& path) {
  // Cleared so that a failed open is not explained by an older error; if errno stays 0 the message
  // falls back to ENOENT.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  if (in) buffer << in.rdbuf();
  const std::string text = std::move(buffer).str();
  if (!in || !is_valid_utf8(text))
    return OnnxEngineError::config(
        "Failed to read vocab file: " +
        std::error_code(in ? EILSEQ : (errno ? errno : ENOENT), std::generic_category()).message());
  CanaryVocabulary vocabulary;
  size_t line_number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string line = trim_unicode(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Counted before blank lines are skipped, so that error messages match the file.
    ++line_number;
    if (line.empty()) continue;
    // Splits at the last space, so a piece may hold spaces itself: "a b 7" is piece "a b" with id
    // 7.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos)
      return OnnxEngineError::config("Invalid vocab line " + std::to_string(line_number) +
                                     ": missing space separator");
    auto id = parse_i64(std::string_view(line).substr(space + 1));
    if (!id.ok())
      return OnnxEngineError::config("Invalid token ID on line " + std::to_string(line_number) + ": " +
                                     id.error());
    const std::string piece = line.substr(0, space);
    if (auto too_long = check_piece_length(piece, *id, path)) return *too_long;
    // Later lines win. If a piece appears under two ids, both ids lead to it, but it leads only to
    // the second.
    vocabulary.id_to_piece[*id] = piece;
    vocabulary.piece_to_id[piece] = *id;
  }
  const auto eos = vocabulary.piece_to_id.find("<|endoftext|>");
  if (eos == vocabulary.piece_to_id.end())
    return OnnxEngineError::config("Vocabulary missing required <|endoftext|> token");
  vocabulary.eos_id = eos->second;
  log(LogLevel::Info, "parlen_engines::onnx::canary",
      "Loaded vocabulary with " + std::to_string(vocabulary.piece_to_id.size()) + " tokens from " +
          path.string());
  return vocabulary;
}

OnnxResult<std::vector<int64_t>> onnx_canary_build_prompt(const CanaryVocabulary& vocabulary,
                                                          const std::string& source_language,
                                                          const std::string& target_language,
                                                          bool punctuation, bool itn) {
  // The source language comes before the target; when they are equal the same piece is sent twice,
  // keeping the length at nine.
  const std::string pieces[] = {"<|startofcontext|>",
                                "<|startoftranscript|>",
                                "<|emo:undefined|>",
                                "<|" + source_language + "|>",
                                "<|" + target_language + "|>",
                                punctuation ? "<|pnc|>" : "<|nopnc|>",
                                itn ? "<|itn|>" : "<|noitn|>",
                                "<|notimestamp|>",
                                "<|nodiarize|>"};
  std::vector<int64_t> ids;
  for (const auto& piece : pieces) {
    const auto it = vocabulary.piece_to_id.find(piece);
    if (it == vocabulary.piece_to_id.end())
      return OnnxEngineError::config("Prompt token not found in vocabulary: " + piece);
    ids.push_back(it->second);
  }
  log(LogLevel::Debug, "parlen_engines::onnx::canary",
      "Built prompt (" + std::to_string(ids.size()) + " tokens): " + shape_text(ids));
  return ids;
}

}  // namespace parlen::onnx
