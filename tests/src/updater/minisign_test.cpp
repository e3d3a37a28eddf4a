/*
 * Runs the minisign verifier against keys and signatures that MinisignKeys makes afresh in each
 * test. A public key is parsed first, and the parsed key then judges signature files over given
 * data. Refusals are matched by a part of their error text, so each case must fail for its own
 * reason.
 */
#include "src/updater/minisign.h"

#include <gtest/gtest.h>

#include "tests/src/updater/minisign_writer.h"

namespace parlen::updater {
namespace {

using parlen::testing::MinisignKeys;
using parlen::testing::to_base64;

// Views the text without copying it, so the string must outlive the span.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The configuration holds the key file as base64; the file's text and the bare key line are
// read the same way.
TEST(Minisign, PublicKeyInEachForm) {
  const MinisignKeys keys = MinisignKeys::generate(1);
  const std::string file = keys.public_file();
  // Cuts out the second line without its newline: in "ab\ncd\n" the size is 6 and the first
  // newline is at 2, so 6 - 2 - 2 = 2 characters are taken from position 3, "cd".
  const std::string line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
  for (const std::string& form : {to_base64(file), file, line}) {
    auto key = parse_minisign_public_key(form);
    ASSERT_TRUE(key) << form << ": " << key.error();
    EXPECT_EQ(key->key_id, keys.key_id);
    EXPECT_EQ(key->key, keys.public_key);
  }
  // The last two decode as base64 but hold no full key: one is a comment without a key line, the
  // other a key line with only the two bytes "Ed".
  for (const std::string& bad :
       {std::string(), std::string("not base64!"), to_base64("untrusted comment: x\n"), to_base64("RWQ=")}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
}

TEST(Minisign, SignaturesVerifyOnlyForTheSignedData) {
  const MinisignKeys keys = MinisignKeys::generate(1);
  const MinisignKeys other = MinisignKeys::generate(1);  // same key id, another key
  const MinisignKeys renamed = MinisignKeys::generate(9);
  auto key = parse_minisign_public_key(to_base64(keys.public_file()));
  ASSERT_TRUE(key);
  // The literal is split because a hex escape takes every hex digit that follows, and the E of
  // "ELF" would be read as part of it.
  const std::string package =
      "\x7f"
      "ELF the new parlen";

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // null: verifies
  };
  std::string comment_altered = keys.sign(package);
  // Both texts are 11 characters long. The package signature still holds, so only the second
  // signature, which covers the trusted comment, can expose the change.
  comment_altered.replace(comment_altered.find("file:parlen"), 11, "file:other!");
  const Case cases[] = {
      {"prehashed, as base64 of the file", to_base64(keys.sign(package)), package, nullptr},
      {"prehashed, file text", keys.sign(package), package, nullptr},
      {"legacy over the data", to_base64(keys.sign(package, false)), package, nullptr},
      {"empty package", keys.sign(""), "", nullptr},
      {"one byte changed", keys.sign(package), package + "!", "does not match its contents"},
      {"another key, same id", other.sign(package), package, "does not match its contents"},
      {"another key id", renamed.sign(package), package, "signed with another key"},
      {"trusted comment altered", comment_altered, package, "trusted comment was altered"},
      {"not a signature", "hello", package, "not a minisign signature"},
      {"a public key file", keys.public_file(), package, "not a minisign signature"},
  };
  for (const Case& c : cases) {
    Status verified = verify_minisign(*key, c.signature, bytes(c.data));
    if (!c.error) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_NE(verified.error().find(c.error), std::string::npos) << c.name << ": " << verified.error();
    }
  }
}

}  // namespace
}  // namespace parlen::updater
