/*
 * Exercises two switches that are controlled through environment variables. The residency cases
 * set or clear both of their variables before each call, so no row depends on the one before. The
 * updater lock is tested as a plain value parser and then through the environment, where the first
 * answer is kept for the life of the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/lib/env_switches.h"

namespace parlen {
namespace {

TEST(EnvSwitches, MetalResidency) {
  struct Case {
    const char* value;     // PARLEN_METAL_RESIDENCY; null: unset
    bool preset;           // GGML_METAL_NO_RESIDENCY set before
    const char* expected;  // GGML_METAL_NO_RESIDENCY afterwards; null: absent
  };
  // Only the exact text "1" requests residency, so "01" and " 1" do not. A request removes a
  // preset variable, while any other value overwrites the preset "0" with "1".
  const Case cases[] = {
      {"1", true, nullptr},  {"1", false, nullptr}, {"true", false, "1"}, {"01", false, "1"},
      {nullptr, false, "1"}, {"", true, "1"},       {" 1", false, "1"},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("PARLEN_METAL_RESIDENCY", c.value, 1);
    else
      ::unsetenv("PARLEN_METAL_RESIDENCY");
    if (c.preset)
      ::setenv("GGML_METAL_NO_RESIDENCY", "0", 1);
    else
      ::unsetenv("GGML_METAL_NO_RESIDENCY");
    ASSERT_TRUE(apply_metal_residency_switch().ok());
    const char* now = std::getenv("GGML_METAL_NO_RESIDENCY");
    if (c.expected)
      EXPECT_STREQ(now, c.expected) << (c.value ? c.value : "(unset)");
    else
      EXPECT_EQ(now, nullptr) << c.value;
    EXPECT_EQ(metal_residency_requested(), c.expected == nullptr);
  }
  ::unsetenv("PARLEN_METAL_RESIDENCY");
  ::unsetenv("GGML_METAL_NO_RESIDENCY");
}

TEST(EnvSwitches, UpdaterLockValues) {
  struct Case {
    const char* value;
    bool locked;
  };
  // Case and surrounding blanks are ignored, but the word must match whole: "0" leaves the updater
  // unlocked and "00" locks it.
  const Case cases[] = {
      {nullptr, false},   {"", false},    {"   ", false},   {" FALSE ", false}, {"No", false},
      {"0", false},       {"off", false}, {"OFF\t", false}, {"1", true},        {"yes", true},
      {"disabled", true}, {"true", true}, {"00", true},     {"\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater_disabled_by_value(c.value), c.locked) << (c.value ? c.value : "(unset)");
}

TEST(EnvSwitches, UpdaterLockIsReadOnce) {
  ::setenv("PARLEN_DISABLE_UPDATER", "yes", 1);
  // Must be the first call in this process, otherwise an earlier answer would be returned.
  const bool first = updater_disabled_by_env();
  ::setenv("PARLEN_DISABLE_UPDATER", "no", 1);
  EXPECT_EQ(updater_disabled_by_env(), first);
  EXPECT_TRUE(first);
  ::unsetenv("PARLEN_DISABLE_UPDATER");
}

}  // namespace
}  // namespace parlen
