/*
 * Decodes minisign keys and signatures and checks them with libsodium. Both kinds of text go
 * through file_text, which settles whether they are the file itself or base64 of it, and are then
 * split into lines whose decoded length must match exactly. verify_minisign makes two checks with
 * the same key: one over the data or its hash, one over the signature joined to the trusted
 * comment. Success needs both.
 */
#include "src/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace parlen::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // The static is initialised once even when threads meet here. sodium_init returns 1 when the
  // library was already set up, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Four characters give three bytes and a shorter last group at most two, so the buffer is large
  // enough: a 56-character key line gets room for 45 bytes and fills 42.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // When given an end pointer, the decoder stops at the first character it cannot use and still
  // reports success. Comparing `end` with the end of the text is what refuses trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

// The views point into `text`, which must outlive them. Blank lines at the end are dropped, so a
// final newline does not change the line count the callers check.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(trim_line_end(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The file's text: the text itself when it reads as a minisign file, else what its base64 holds.
std::optional<std::string> file_text(std::string_view text) {
  text = trim_line_end(text);
  if (text.starts_with(kUntrustedPrefix)) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string inner(decoded->begin(), decoded->end());
  if (!std::string_view(inner).starts_with(kUntrustedPrefix)) return std::nullopt;
  return inner;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string key_line;
  if (auto file = file_text(text)) {
    auto lines = split_lines(*file);
    if (lines.size() != 2) return make_error("the update public key is not a minisign public key file");
    // Copied because `file`, which the views point into, ends with this block.
    key_line = std::string(lines[1]);
  } else {
    // A bare key line decodes to bytes that start with "Ed" instead of a comment, so file_text
    // gives nothing and the line is used directly.
    key_line = std::string(trim_line_end(text));
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return make_error("the update public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                       std::span<const uint8_t> data) {
  if (!sodium_ready()) return make_error("the signature library could not start");
  auto file = file_text(signature_text);
  if (!file) return make_error("the update signature is not a minisign signature");
  auto lines = split_lines(*file);
  if (lines.size() != 4 || !lines[2].starts_with(kTrustedPrefix))
    return make_error("the update signature is not a minisign signature");

  auto signature = base64_decode(lines[1]);
  // The algorithm takes 2 bytes, the key id 8 and the signature 64, which makes 74 and puts the
  // signature at offset 10.
  if (!signature || signature->size() != 74 || (*signature)[0] != 'E' ||
      ((*signature)[1] != 'd' && (*signature)[1] != 'D')) {
    return make_error("the update signature is not an Ed25519 minisign signature");
  }
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2))
    return make_error("the update was signed with another key");
  const uint8_t* sig = signature->data() + 10;

  bool valid;
  if ((*signature)[1] == 'D') {
    // All 64 bytes are needed: BLAKE2b mixes the output length into its result, so a shorter hash
    // would be a different one.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(sig, data.data(), data.size(), key.key.data()) == 0;
  }
  if (!valid) return make_error("the update's signature does not match its contents");

  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return make_error("the update signature's trusted comment is not signed");
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // This ties the comment to one signature, so a comment taken from another release fails.
  std::vector<uint8_t> signed_comment(sig, sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return make_error("the update signature's trusted comment was altered");
  return {};
}

}  // namespace parlen::updater
