#pragma once
// Signature checks in the minisign format, as update packages are signed.
//
// A public key is the two-line minisign key file (an untrusted comment, then base64 of the
// algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key), given as the file's text, as
// base64 of that text (the form the application configuration holds), or as the key line alone.
// A signature is the four-line signature file, as its text or base64 of it: the algorithm ("Ed":
// the signature covers the data; "ED": it covers the data's BLAKE2b-512 hash), the key id and
// the signature, then a trusted comment and a global signature over signature and comment.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace parlen::updater {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Success only when the signature is well formed, names this key, covers `data` and its trusted
// comment is intact; otherwise an error saying which of these failed.
Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                       std::span<const uint8_t> data);

}  // namespace parlen::updater
