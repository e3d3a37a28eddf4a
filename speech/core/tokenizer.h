// Token ids <-> text for every model family: SentencePiece-style pieces, byte-level BPE
// (GPT-2 family) and raw byte vocabularies. Filled once at model load, read-only after.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech/core/block_support.h"

struct gguf_context;

namespace transcribe {

enum class TokenizerKind : uint32_t { SentencePiece = 0, ByteLevelBpe = 1, RawBytes = 2 };

struct SpecialTokenIds {
  int32_t unknown = -1;
  int32_t bos = -1;
  int32_t eos = -1;
  int32_t blank = -1;
};

// Separates the two halves of a merge rule inside merge_ranks keys.
constexpr char kMergeSeparator = '\x1F';

// The longest vocabulary piece a model may bring, in bytes; the older whisper format holds
// its pieces to the same length. Real pieces are a few bytes: a longer one would only turn a
// short recording into a transcript of megabytes.
constexpr size_t kMaxPieceBytes = 1024;

// TRANSCRIBE_OK when every piece of `pieces` (the values of `key`) is at most kMaxPieceBytes;
// otherwise "<who>: <key> entry <i> is <n> bytes long, more than the 1024 bytes a vocabulary
// piece may hold" and TRANSCRIBE_ERR_GGUF_LOAD.
transcribe_status check_piece_lengths(const std::vector<std::string>& pieces, const char* who,
                                      const char* key, size_t max_bytes = kMaxPieceBytes);

struct Tokenizer {
  std::string model;
  std::string pre;
  TokenizerKind kind = TokenizerKind::SentencePiece;
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> token_type;
  std::unordered_map<std::string, int32_t> vocab;
  std::unordered_map<std::string, int32_t> added_tokens;
  std::unordered_map<std::string, int32_t> merge_ranks;
  int32_t unknown_token_id = -1;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t blank_token_id = -1;

  Tokenizer();

  transcribe_status load(const gguf_context* gguf);
  transcribe_status load_raw_vocab(std::vector<std::string>&& pieces, SpecialTokenIds ids);

  const std::string& token_to_piece(int32_t id) const;
  bool is_control(int32_t id) const;
  int32_t piece_to_id(const std::string& piece) const;
  void add_token(const std::string& piece, int32_t id);
  bool can_encode() const;

  std::string decode(const int32_t* ids, int32_t n) const;
  // Text to ids; throws std::invalid_argument for malformed UTF-8 (see tokenizer_encode.cpp).
  transcribe_status encode(const std::string& text, std::vector<int32_t>& out) const;

  size_t n_tokens() const { return tokens.size(); }

 private:
  void rebuild_vocab();
};

// Pre-tokenizers: pieces of the text, in byte-level form except pretokenize_raw_bytes.
std::vector<std::string> pretokenize_qwen2(const std::string& text);
std::vector<std::string> pretokenize_granite(const std::string& text);
std::vector<std::string> pretokenize_gpt2(const std::string& text);
std::vector<std::string> pretokenize_raw_bytes(const std::string& text);
// End offsets (in code points) of the gpt2 split.
std::vector<size_t> gpt2_piece_ends(const std::vector<uint32_t>& cps);

}  // namespace transcribe
