/*
 * Checks how environment variables are turned into flags, strings, on/off switches and device
 * matches. The environment belongs to the whole process, so the fixture clears the variables after
 * each test and no setting carries over to the next one. Within a test the settings build up on
 * purpose or are reset for each case.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "speech/core/env.h"

namespace {

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name :
         {"TRANSCRIBE_KIT_VAR", "TRANSCRIBE_KIT_OFF", "TRANSCRIBE_NO_FLASH", "TRANSCRIBE_FORCE_FLASH"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(EnvTest, FlagValues) {
  struct Case {
    const char* value;
    bool flag;
  };
  // A leading 0 or an empty value means off. Other text means on, even the word "false".
  for (const Case& c : {Case{"0", false}, Case{"0abc", false}, Case{"", false}, Case{"1", true},
                        Case{"yes", true}, Case{"false", true}}) {
    ::setenv("TRANSCRIBE_KIT_VAR", c.value, 1);
    EXPECT_EQ(transcribe::env_flag("TRANSCRIBE_KIT_VAR"), c.flag) << c.value;
  }
  ::unsetenv("TRANSCRIBE_KIT_VAR");
  EXPECT_FALSE(transcribe::env_flag("TRANSCRIBE_KIT_VAR"));
  EXPECT_EQ(transcribe::env_str("TRANSCRIBE_KIT_VAR"), nullptr);
  ::setenv("TRANSCRIBE_KIT_VAR", "", 1);
  // An empty value reads as null, just like an unset variable.
  EXPECT_EQ(transcribe::env_str("TRANSCRIBE_KIT_VAR"), nullptr);
  ::setenv("TRANSCRIBE_KIT_VAR", "dir", 1);
  EXPECT_STREQ(transcribe::env_str("TRANSCRIBE_KIT_VAR"), "dir");
}

TEST_F(EnvTest, SwitchOnOffDefault) {
  EXPECT_TRUE(transcribe::env_switch("TRANSCRIBE_KIT_VAR", "TRANSCRIBE_KIT_OFF", true));
  ::setenv("TRANSCRIBE_KIT_OFF", "1", 1);
  EXPECT_FALSE(transcribe::env_switch("TRANSCRIBE_KIT_VAR", "TRANSCRIBE_KIT_OFF", true));
  ::setenv("TRANSCRIBE_KIT_VAR", "1", 1);
  // The off variable is still set from the step above, so this shows that on beats off as well as
  // the default.
  EXPECT_TRUE(transcribe::env_switch("TRANSCRIBE_KIT_VAR", "TRANSCRIBE_KIT_OFF", false));
}

TEST_F(EnvTest, FlashSwitchesForceWins) {
  struct Case {
    const char* no_flash;
    const char* force;
    bool in;
    bool out;
  };
  for (const Case& c :
       {Case{nullptr, nullptr, true, true}, Case{"1", nullptr, true, false}, Case{nullptr, "1", false, true},
        Case{"1", "1", false, true}, Case{"0", nullptr, true, true}}) {
    // Cases share the environment, so a null must unset what the previous case left behind.
    if (c.no_flash)
      ::setenv("TRANSCRIBE_NO_FLASH", c.no_flash, 1);
    else
      ::unsetenv("TRANSCRIBE_NO_FLASH");
    if (c.force)
      ::setenv("TRANSCRIBE_FORCE_FLASH", c.force, 1);
    else
      ::unsetenv("TRANSCRIBE_FORCE_FLASH");
    // The two flags start out opposite, so a call that changes only one of them, or changes either
    // when it should not, is noticed.
    bool a = c.in, b = !c.in;
    transcribe::apply_flash_env(a, b);
    if ((c.no_flash != nullptr && c.no_flash[0] != '0') || c.force != nullptr) {
      EXPECT_EQ(a, c.out);
      EXPECT_EQ(b, c.out);
    } else {
      EXPECT_EQ(a, c.in);
      EXPECT_EQ(b, !c.in);
    }
  }
}

TEST_F(EnvTest, DeviceNamingSwitch) {
  EXPECT_FALSE(transcribe::env_names_device("TRANSCRIBE_KIT_VAR", "Apple M1"));
  ::setenv("TRANSCRIBE_KIT_VAR", "*", 1);
  EXPECT_TRUE(transcribe::env_names_device("TRANSCRIBE_KIT_VAR", "Apple M1"));
  ::setenv("TRANSCRIBE_KIT_VAR", "M1", 1);
  // A match on part of the device name is enough.
  EXPECT_TRUE(transcribe::env_names_device("TRANSCRIBE_KIT_VAR", "Apple M1"));
  EXPECT_FALSE(transcribe::env_names_device("TRANSCRIBE_KIT_VAR", "Apple M2"));
}

}  // namespace
