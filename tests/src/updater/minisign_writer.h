/*
 * Makes an Ed25519 key pair with a chosen key id and renders it, and signatures made with it, in
 * minisign's text layout. generate comes first, since it initialises libsodium and fills the
 * arrays that public_file and sign read. Both build a binary record of algorithm, key id and
 * payload, and encode it with to_base64.
 */
#pragma once
// Writes minisign key and signature files with libsodium, for tests of the verifier.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parlen::testing {

inline std::string to_base64(const uint8_t* data, size_t size) {
  // The encoded length counts a terminating NUL, which sodium_bin2base64 writes and the resize
  // below removes.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
inline std::string to_base64(std::string_view text) {
  return to_base64(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

struct MinisignKeys {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  static MinisignKeys generate(uint8_t id_seed) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0) std::abort();
    MinisignKeys keys;
    crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
    // The id depends on the seed alone, seed 1 giving the bytes 1 to 8, while the key pair is
    // random. Two calls with one seed therefore give different keys under the same id.
    for (size_t i = 0; i < keys.key_id.size(); ++i) keys.key_id[i] = static_cast<uint8_t>(id_seed + i);
    return keys;
  }

  // The public key file's text.
  std::string public_file() const {
    // The record is 2 + 8 + 32 = 42 bytes: algorithm, key id, public key.
    std::vector<uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), key_id.begin(), key_id.end());
    raw.insert(raw.end(), public_key.begin(), public_key.end());
    return "untrusted comment: minisign public key\n" + to_base64(raw.data(), raw.size()) + "\n";
  }

  // A signature file's text; `prehashed` signs the BLAKE2b-512 hash ("ED"), else the data ("Ed").
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1700000000\tfile:parlen") const {
    std::array<uint8_t, crypto_sign_BYTES> signature{};
    if (prehashed) {
      std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_key.data());
    } else {
      crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                           data.size(), secret_key.data());
    }
    // The record is 2 + 8 + 64 = 74 bytes. The second letter tells the verifier whether the
    // signature covers the hash or the data itself.
    std::vector<uint8_t> line = {'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    // The second signature covers the 64 signature bytes followed by the comment's text, without
    // the algorithm, the key id or the "trusted comment: " label. This ties the comment to this
    // one signature.
    std::vector<uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                         secret_key.data());
    return "untrusted comment: signature from minisign secret key\n" + to_base64(line.data(), line.size()) +
           "\ntrusted comment: " + trusted_comment + "\n" + to_base64(global.data(), global.size()) + "\n";
  }
};

}  // namespace parlen::testing
