#pragma once
// Turning decoded token ids back into text: special pieces, byte-fallback pieces, the U+2581
// word marker and the space before an apostrophe. None of these fail: unknown ids are skipped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/decode/vocabulary.h"

namespace parlen::onnx {

// "<0xNN>" (two hexadecimal digits, either case) spells the byte NN.
std::optional<uint8_t> parse_byte_fallback_piece(std::string_view piece);
std::string replace_sentencepiece_marker(std::string_view text);
std::string remove_space_before_apostrophe(std::string_view text);

// Autoregressive decoders: drops "<|...", "<unk>", "<pad>" and blank pieces, applies byte
// fallback, repairs invalid UTF-8, trims, removes the space before an apostrophe.
std::string decode_token_ids(const PieceTable& table, std::span<const uint64_t> ids);

// CTC decoders: the pieces of the ids inside the table, "<unk>" left out.
std::vector<std::string_view> ids_to_pieces(const PieceTable& table, std::span<const uint64_t> ids);
std::string pieces_to_text(std::span<const std::string_view> pieces);

}  // namespace parlen::onnx
