/*
 * Loads a vocabulary from GGUF metadata or from a ready list of pieces, and turns ids back into
 * text. The position of a piece in tokens is its id; vocab is the reverse index and has to be
 * rebuilt whenever tokens is replaced. The kind chosen at load decides how decode reads a piece,
 * while model, pre and merge_ranks steer encoding.
 */
#include "speech/core/tokenizer.h"

#include <cstring>

#include "gguf.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/unicode.h"

namespace transcribe {
namespace {

int64_t find_key(const gguf_context* gguf, const char* key) {
  return gguf_find_key(gguf, key);
}

// A numeric array of exactly n elements of the given type, copied into out.
template <typename T>
bool read_numeric_array(const gguf_context* gguf, int64_t id, gguf_type type, size_t n, std::vector<T>& out) {
  // The array test must come first, since asking gguf for the element type of a non-array key
  // aborts.
  if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != type) return false;
  // An exact count lets the caller index the result by token id without a further length check.
  if (gguf_get_arr_n(gguf, id) != n) return false;
  const void* data = gguf_get_arr_data(gguf, id);
  if (data == nullptr) return false;
  out.resize(n);
  std::memcpy(out.data(), data, n * sizeof(T));
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Expects a character that is_hex accepted; 'B' gives 66 - 65 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

}  // namespace

transcribe_status check_piece_lengths(const std::vector<std::string>& pieces, const char* who,
                                      const char* key, size_t max_bytes) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].size() <= max_bytes) continue;
    log_printf(LOG_ERROR,
               "%s: %s entry %zu is %zu bytes long, more than the %zu bytes a vocabulary piece may hold", who,
               key, i, pieces[i].size(), max_bytes);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

Tokenizer::Tokenizer() {
  vocab.max_load_factor(1.0f);
  added_tokens.max_load_factor(1.0f);
  merge_ranks.max_load_factor(1.0f);
}

void Tokenizer::rebuild_vocab() {
  vocab.clear();
  vocab.reserve(tokens.size());
  // emplace keeps an existing entry, so a piece that occurs twice maps to its lowest id.
  for (size_t i = 0; i < tokens.size(); ++i) vocab.emplace(tokens[i], static_cast<int32_t>(i));
}

transcribe_status Tokenizer::load(const gguf_context* gguf) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  if (gguf_kv_try_str(gguf, "tokenizer.ggml.model", &model) != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (model == "unigram" || model == "bpe") {
    kind = TokenizerKind::SentencePiece;
  } else if (model == "gpt2") {
    kind = TokenizerKind::ByteLevelBpe;
  } else if (model == "char") {
    kind = TokenizerKind::RawBytes;
  } else {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }

  pre.clear();
  switch (gguf_kv_try_str(gguf, "tokenizer.ggml.pre", &pre)) {
    case 0:
      // A file that names no pre-tokenizer gets the qwen2 split; a result of 2 fails the load
      // instead.
      pre = "qwen2";
      break;
    case 2:
      return TRANSCRIBE_ERR_GGUF_LOAD;
    default:
      break;
  }

  std::vector<std::string> pieces;
  if (gguf_kv_try_str_array(gguf, "tokenizer.ggml.tokens", &pieces) != 1 || pieces.empty()) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (const transcribe_status st = check_piece_lengths(pieces, "tokenizer.load", "tokenizer.ggml.tokens");
      st != TRANSCRIBE_OK)
    return st;
  tokens = std::move(pieces);
  added_tokens.clear();
  rebuild_vocab();

  // Scores and token types are optional, but an array that is present must hold one entry per
  // token or the load fails. Clearing drops what an earlier load left behind.
  if (const int64_t id = find_key(gguf, "tokenizer.ggml.scores"); id < 0) {
    scores.clear();
  } else if (!read_numeric_array(gguf, id, GGUF_TYPE_FLOAT32, tokens.size(), scores)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (const int64_t id = find_key(gguf, "tokenizer.ggml.token_type"); id < 0) {
    token_type.clear();
  } else if (!read_numeric_array(gguf, id, GGUF_TYPE_INT32, tokens.size(), token_type)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  merge_ranks.clear();
  std::vector<std::string> merges;
  const int merges_found = gguf_kv_try_str_array(gguf, "tokenizer.ggml.merges", &merges);
  if (merges_found == 2) return TRANSCRIBE_ERR_GGUF_LOAD;
  // A rule joins two pieces and the space between them.
  if (const transcribe_status st =
          check_piece_lengths(merges, "tokenizer.load", "tokenizer.ggml.merges", 2 * kMaxPieceBytes + 1);
      st != TRANSCRIBE_OK)
    return st;
  merge_ranks.reserve(merges.size());
  for (size_t i = 0; i < merges.size(); ++i) {
    const std::string& rule = merges[i];
    // The search starts at index 1 so that a left half which is itself a space survives: the rule
    // of two spaces and "a" splits into " " and "a". Later spaces belong to the right half.
    const size_t space = rule.empty() ? std::string::npos : rule.find(' ', 1);
    if (space == std::string::npos) {
      log_printf(LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, rule.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::string key = rule.substr(0, space);
    // The separator keeps different splits of the same text apart: "a" + "bc" and "ab" + "c" would
    // otherwise share the key "abc".
    key.push_back(kMergeSeparator);
    key.append(rule, space + 1, std::string::npos);
    // The position in the list is the rank, and lower ranks merge first. A repeated rule keeps its
    // earliest, strongest rank.
    merge_ranks.emplace(std::move(key), static_cast<int32_t>(i));
  }

  static constexpr struct {
    const char* key;
    int32_t Tokenizer::*field;
  } kSpecialIds[] = {
      {"tokenizer.ggml.unknown_token_id", &Tokenizer::unknown_token_id},
      {"tokenizer.ggml.bos_token_id", &Tokenizer::bos_token_id},
      {"tokenizer.ggml.eos_token_id", &Tokenizer::eos_token_id},
      {"tokenizer.ggml.blank_token_id", &Tokenizer::blank_token_id},
  };
  for (const auto& special : kSpecialIds) {
    // Results 2 and 3 fail the load; other results let it go on, so a file need not name every
    // special id.
    const int found = gguf_kv_try_int(gguf, special.key, &(this->*special.field));
    if (found == 2 || found == 3) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// Takes over the pieces and resets what a previous load set. An empty list is refused before
// anything changes. With pre left empty, encode accepts this vocabulary and uses the raw byte
// split.
transcribe_status Tokenizer::load_raw_vocab(std::vector<std::string>&& pieces, SpecialTokenIds ids) {
  if (pieces.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  tokens = std::move(pieces);
  rebuild_vocab();
  kind = TokenizerKind::RawBytes;
  model.clear();
  pre.clear();
  scores.clear();
  token_type.clear();
  merge_ranks.clear();
  added_tokens.clear();
  unknown_token_id = ids.unknown;
  bos_token_id = ids.bos;
  eos_token_id = ids.eos;
  blank_token_id = ids.blank;
  return TRANSCRIBE_OK;
}

const std::string& Tokenizer::token_to_piece(int32_t id) const {
  // The function returns a reference, so an id out of range needs an empty string that outlives
  // the call.
  static const std::string kEmpty;
  if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return kEmpty;
  return tokens[id];
}

bool Tokenizer::is_control(int32_t id) const {
  // Without a token_type array the size test fails and no id counts as control.
  return id >= 0 && static_cast<size_t>(id) < token_type.size() && token_type[id] == 3;
}

int32_t Tokenizer::piece_to_id(const std::string& piece) const {
  // The model's own vocabulary wins over a token added under the same text; -1 means neither knows
  // it.
  if (auto it = vocab.find(piece); it != vocab.end()) return it->second;
  if (auto it = added_tokens.find(piece); it != added_tokens.end()) return it->second;
  return -1;
}

void Tokenizer::add_token(const std::string& piece, int32_t id) {
  // A second call with the same piece replaces its id. Only piece_to_id consults this map: encode
  // and decode work from vocab and tokens.
  added_tokens[piece] = id;
}

bool Tokenizer::can_encode() const {
  // Byte-level encoding needs merge rules, whereas raw bytes need only the tokens, whose ids serve
  // as ranks. Other models cannot encode.
  return (model == "gpt2" && !merge_ranks.empty()) || (kind == TokenizerKind::RawBytes && !tokens.empty());
}

std::string Tokenizer::decode(const int32_t* ids, int32_t n) const {
  std::string out;
  if (ids == nullptr || n <= 0) return out;
  out.reserve(static_cast<size_t>(n) * (kind == TokenizerKind::SentencePiece ? 4 : 2));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    // Ids outside the vocabulary are skipped and add nothing to the text.
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
    const std::string& piece = tokens[id];
    switch (kind) {
      case TokenizerKind::RawBytes:
        out += piece;
        break;
      case TokenizerKind::ByteLevelBpe:
        for (size_t pos = 0; pos < piece.size();) {
          // The length is cut to what remains, so a piece ending in the middle of a character is
          // not read past its end.
          const size_t len =
              std::min<size_t>(unicode::utf8_seq_len(static_cast<uint8_t>(piece[pos])), piece.size() - pos);
          const std::string ch = piece.substr(pos, len);
          const int byte = unicode::byte_from_mapped_char(ch);
          if (byte >= 0) {
            // Restores single bytes, so a UTF-8 character spread over several tokens becomes whole
            // only in the joined output. Characters outside the byte mapping are copied as they
            // are.
            out.push_back(static_cast<char>(byte));
          } else {
            out += ch;
          }
          pos += len;
        }
        break;
      case TokenizerKind::SentencePiece:
        // A piece of the form <0xNN> stands for one byte: "<0x0A>" gives 16 * 0 + 10 = 10, a
        // newline.
        if (piece.size() == 6 && piece[0] == '<' && piece[1] == '0' && piece[2] == 'x' && is_hex(piece[3]) &&
            is_hex(piece[4]) && piece[5] == '>') {
          out.push_back(static_cast<char>(16 * hex_value(piece[3]) + hex_value(piece[4])));
          break;
        }
        for (size_t pos = 0; pos < piece.size();) {
          // These three bytes are U+2581, the SentencePiece word mark, which becomes a space. A
          // space at the start of the text is kept.
          if (piece.compare(pos, 3, "\xE2\x96\x81") == 0) {
            out.push_back(' ');
            pos += 3;
          } else {
            out.push_back(piece[pos++]);
          }
        }
        break;
    }
  }
  return out;
}

}  // namespace transcribe
