/*
 * Checks the size and nesting limits put on JSON text, first as a bare check and then as part of
 * parsing, where the error names the limit that was broken.
 */
#include "src/utils/json_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlen {
namespace {

struct LimitCase {
  std::string text;
  bool within;
};

// Nesting is counted outside strings only; brackets inside strings, escaped quotes
// included, are text.
TEST(JsonLimits, NestingIsCountedOutsideStrings) {
  const JsonLimits limits{.max_bytes = 1000, .max_depth = 3};
  // An empty innermost object still counts as a level, and siblings do not add up. In the seventh
  // text the escaped backslash ends before the quote, so the string closes and the brackets after
  // it reach four levels.
  const std::vector<LimitCase> cases = {
      {R"([[[1]]])", true},
      {R"([[[[1]]]])", false},
      {R"({"a":{"b":{"c":{}}}})", false},
      {R"([[{"a":1}],[{"b":2}],[{"c":3}]])", true},
      {R"(["[[[[[[", "{{{{{{"])", true},
      {R"(["\"[[[[[[\\", [[1]]])", true},
      {R"(["\\", [[[1]]]])", false},
      {std::string(1001, ' '), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_json_limits(c.text, limits).ok(), c.within) << c.text;
}

TEST(JsonLimits, ParseNamesTheBrokenLimit) {
  const JsonLimits limits{.max_bytes = 64, .max_depth = 2};
  // Three levels against a limit of two.
  EXPECT_EQ(parse_json_within("[[[]]]", limits).error(), "it nests deeper than 2 levels");
  EXPECT_EQ(parse_json_within(std::string(65, ' '), limits).error(),
            "it holds 65 bytes, more than the 64 allowed");
  EXPECT_EQ(parse_json_within("[1,", limits).error(), "it is not valid JSON");
  EXPECT_EQ(parse_json_within(R"({"a":[1]})", limits).value(), nlohmann::json::parse(R"({"a":[1]})"));
}

}  // namespace
}  // namespace parlen
