#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/utils/log_filter.h"

namespace parlen::log {
namespace {

struct Probe {
  Level level;
  const char* target;
  bool passes;
};

struct Case {
  const char* value;  // PARLEN_LOG; null: unset
  std::vector<Probe> probes;
  bool rejected = false;
};

TEST(ConsoleFilter, EnvironmentValues) {
  const Case cases[] = {
      // Unset: info, warnings and errors of every target.
      {nullptr,
       {{Level::Info, "parlen_app_lib", true},
        {Level::Warn, "x", true},
        {Level::Debug, "parlen_app_lib", false}}},
      // Empty, or only commas and blanks: errors only.
      {"", {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
      {",", {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
      {" , ,", {{Level::Error, "x", true}, {Level::Info, "x", false}}},
      {"warn,parlen_app_lib=trace",
       {{Level::Trace, "parlen_app_lib", true},
        {Level::Trace, "parlen_app_lib::managers::audio", true},
        {Level::Info, "other", false},
        {Level::Warn, "other", true}}},
      // A bare target: all its records; other targets have no directive and are dropped.
      {"parlen_app_lib", {{Level::Trace, "parlen_app_lib::settings", true}, {Level::Error, "other", false}}},
      {"parlen_app_lib=", {{Level::Trace, "parlen_app_lib", true}, {Level::Error, "other", false}}},
      // Rejected as a whole: info for every target.
      {"a/b/c", {{Level::Info, "x", true}, {Level::Debug, "x", false}}, true},
      {"info/(", {{Level::Info, "x", true}, {Level::Debug, "x", false}}, true},
      {"x=loud", {{Level::Info, "x", true}, {Level::Debug, "x", false}}, true},
      {"a=b=c", {{Level::Info, "a", true}, {Level::Debug, "a", false}}, true},
      // The expression after "/" is only checked, never applied.
      {"debug/^never$", {{Level::Debug, "anything", true}, {Level::Trace, "anything", false}}},
      // The longer prefix decides.
      {"a=warn,ab=trace",
       {{Level::Trace, "abc", true},
        {Level::Info, "ax", false},
        {Level::Warn, "ax", true},
        {Level::Error, "b", false}}},
      // Written order does not matter, only prefix length.
      {"ab=trace,a=warn", {{Level::Trace, "abc", true}, {Level::Info, "ax", false}}},
      // Level names in any letter case; blanks trimmed; "off" silences.
      {" DEBUG , noisy= Off ", {{Level::Debug, "x", true}, {Level::Error, "noisy::y", false}}},
      // The prefix is kept as written, blanks before "=" included.
      {"error,noisy =trace", {{Level::Trace, "noisy::y", false}, {Level::Trace, "noisy ::y", true}}},
      {"off", {{Level::Error, "x", false}}},
      // Equal prefix lengths: the one written last decides.
      {"info,error", {{Level::Warn, "x", false}, {Level::Error, "x", true}}},
      // The prefix is compared byte for byte, letter case included.
      {"error,Parlen=trace", {{Level::Trace, "parlen", false}, {Level::Trace, "Parlen", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto result = ConsoleFilter::from_environment(c.value);
    EXPECT_EQ(result.warning.has_value(), c.rejected);
    for (const auto& probe : c.probes)
      EXPECT_EQ(result.filter.passes(probe.level, probe.target), probe.passes)
          << probe.target << " level " << static_cast<int>(probe.level);
  }
}

TEST(ConsoleFilter, NonUtf8ValueCountsAsUnset) {
  auto result = ConsoleFilter::from_environment("trace,\xff");
  EXPECT_FALSE(result.warning);
  EXPECT_EQ(result.filter.directives(), (std::vector<Directive>{{std::nullopt, kLevelInfo}}));
}

TEST(ConsoleFilter, DirectivesSortedByPrefixLengthKeepingWrittenOrder) {
  auto parsed = ConsoleFilter::parse("abc=error,x=warn,info,y=debug");
  ASSERT_TRUE(parsed.ok());
  const std::vector<Directive> expected = {{std::nullopt, 3}, {"x", 2}, {"y", 4}, {"abc", 1}};
  EXPECT_EQ(parsed->directives(), expected);
}

TEST(ConsoleFilter, RejectionWarningNamesValueAndFallback) {
  auto result = ConsoleFilter::from_environment("x=loud");
  ASSERT_TRUE(result.warning);
  EXPECT_EQ(*result.warning,
            "PARLEN_LOG value \"x=loud\" was rejected (invalid level 'loud' in directive 'x=loud'); "
            "console logging falls back to info level");
}

}  // namespace
}  // namespace parlen::log
