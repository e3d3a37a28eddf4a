/*
 * Checks the text helpers on literal inputs: placeholder removal with trimming, substring
 * replacement, optional map lookup across two map types, and strict 32-bit parsing.
 */
#include "src/llm_client/text_functions.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

namespace parlen::llm {
namespace {

TEST(SubstituteOutputPlaceholder, Examples) {
  // Only the ends are trimmed: the first case keeps both spaces around its removed middle
  // placeholder but loses the trailing one.
  const std::pair<const char*, const char*> cases[] = {
      {"Fix this: ${output} and ${output}", "Fix this:  and"},
      {"  ${output}  \n ${output} ", ""},
      {"\n Line one\n  line two ${output}\n", "Line one\n  line two"},
      {"no placeholder", "no placeholder"},
  };
  for (const auto& [prompt, expected] : cases) EXPECT_EQ(substitute_output_placeholder(prompt), expected);
}

TEST(ReplaceAllStr, Examples) {
  EXPECT_EQ(replace_all_str("A ${output} B ${output}", "${output}", ""), "A  B ");
  // Inserted text is not scanned again, so a replacement containing the pattern cannot loop.
  EXPECT_EQ(replace_all_str("say: ${output}", "${output}", "x ${output} y"), "say: x ${output} y");
  // Matches at offsets 0 and 2 each become "a"; the resulting "aa" is not collapsed further.
  EXPECT_EQ(replace_all_str("aaaa", "aa", "a"), "aa");
  EXPECT_EQ(replace_all_str("none", "${output}", "x"), "none");
}

TEST(FindStringMapEntry, PresentAndMissing) {
  const std::map<std::string, std::string> keys = {{"openai", "sk-1"}};
  EXPECT_EQ(find_string_map_entry(keys, "openai"), "sk-1");
  EXPECT_EQ(find_string_map_entry(keys, "anthropic"), std::nullopt);
  const std::unordered_map<std::string, std::string> other = {{"a", ""}};
  // A stored empty value must stay distinct from a missing key's nullopt.
  EXPECT_EQ(find_string_map_entry(other, "a"), "");
}

TEST(ParseI32, AcceptedAndRefused) {
  const std::pair<const char*, int32_t> accepted[] = {
      {"250", 250}, {"+250", 250}, {"-5", -5}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"007", 7}};
  for (const auto& [text, value] : accepted) {
    Result<int32_t> r = parse_i32(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, value);
  }
  // Covers one past each limit, signs without digits, and trailing or leading characters.
  for (const char* text : {"", "-", "+", "2147483648", "-2147483649", "2 5", " 25", "Apple Intelligence",
                           "1e3", "99999999999999999999999"})
    EXPECT_FALSE(parse_i32(text).ok()) << text;
}

}  // namespace
}  // namespace parlen::llm
