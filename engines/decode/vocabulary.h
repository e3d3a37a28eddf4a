#pragma once
// The two vocabulary file formats the ONNX models ship beside them, and their lookups.
// A vocabulary is read-only after loading and may be shared by any number of readers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engines/onnx_runtime/onnx_error.h"

namespace parlen::onnx {

// From a tokens file: "<piece> <id>", the id after the last white space; ids need not be dense.
using TokenIdMap = std::unordered_map<int64_t, std::string>;

// From a vocabulary file: pieces indexed by id (U+2581 already turned into spaces), empty
// where no line names an id, and the id of "<blk>" when a line has it.
struct PieceTable {
  std::vector<std::string> pieces;
  std::optional<uint64_t> blank_id;
};

using PieceIndex = std::unordered_map<std::string, uint64_t>;

// Ids beyond this are refused: a table that large is no vocabulary, and would not fit in memory.
inline constexpr uint64_t kMaxVocabularyId = (uint64_t{1} << 24) - 1;

// Pieces longer than this (in bytes) are refused: real pieces are a few bytes, and a long one
// would only turn a short recording into megabytes of transcript. The speech library holds its
// models' pieces to the same length.
inline constexpr size_t kMaxPieceBytes = 1024;

// The configuration error for the piece of `id` in `path` when it is longer than
// kMaxPieceBytes: "vocabulary piece <id> in "<path>" is <n> bytes long, more than the 1024
// bytes a vocabulary piece may hold"; none otherwise.
std::optional<OnnxEngineError> check_piece_length(std::string_view piece, int64_t id,
                                                  const std::filesystem::path& path);

// Malformed lines are skipped; an unreadable (or non-UTF-8) file fails as an I/O error, a piece
// beyond kMaxPieceBytes as a configuration error.
OnnxResult<TokenIdMap> load_tokens_file(const std::filesystem::path& path);
// Replaces each piece that is canonical standard Base64 of valid UTF-8 by its decoded text.
void decode_base64_tokens(TokenIdMap& map);
// As load_tokens_file, and an id above kMaxVocabularyId fails as a configuration error.
OnnxResult<PieceTable> load_vocab_file(const std::filesystem::path& path);

// Non-empty pieces to their id; a repeated piece maps to its highest id.
PieceIndex build_token_index(const PieceTable& table);
std::optional<uint64_t> find_endoftext_id(const PieceIndex& index);

}  // namespace parlen::onnx
