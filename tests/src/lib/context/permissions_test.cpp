/*
 * Checks the resolved permission table by its entry counts, then by asking check_invoke_access
 * about command, window and origin together. Both tests resolve a table of their own, so they
 * share no state. A refusal is compared by its full message as well as its outcome, since that
 * text is part of what the check returns.
 */
#include "src/lib/context/permissions.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

TEST(Permissions, TheTableGrantsOneHundredAndSixtyPluginCommands) {
  const auto permissions = resolve_permissions();
  // An exact count, so granting or withdrawing a command means changing this number too.
  EXPECT_EQ(permissions.allowed_commands.size(), 160u);
  EXPECT_TRUE(permissions.denied_commands.empty());
  EXPECT_EQ(permissions.allowed_commands.at("plugin:fs|read_file").size(), 2u);
  EXPECT_EQ(permissions.allowed_commands.at("plugin:updater|check").size(), 2u);
  EXPECT_EQ(permissions.allowed_commands.at("plugin:fs|read_dir").size(), 1u);
}

struct AccessCase {
  const char* command;
  const char* window;
  bool local;
  bool allowed;
};

TEST(Permissions, EachWindowMayCallWhatItsGrantsName) {
  const auto permissions = resolve_permissions();
  // A plugin command needs a grant for the exact window label, so plugin:autostart|enable passes
  // from main but not from recording_overlay. A command without the plugin prefix, such as
  // get_app_settings, passes even from a_third_window. A false local flag refuses both kinds.
  const AccessCase cases[] = {
      {"plugin:autostart|enable", "main", true, true},
      {"plugin:autostart|enable", "recording_overlay", true, false},
      {"plugin:autostart|is_enabled", "recording_overlay", true, false},
      {"plugin:updater|check", "recording_overlay", true, true},
      {"plugin:event|listen", "recording_overlay", true, true},
      {"plugin:fs|read_file", "recording_overlay", true, true},
      {"plugin:fs|write_file", "main", true, false},
      {"plugin:fs|mkdir", "main", true, false},
      {"plugin:clipboard-manager|write_text", "main", true, false},
      {"plugin:global-shortcut|register_all", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:window|set_position", "main", true, false},
      {"plugin:fs", "main", true, false},
      {"plugin:os|locale", "main_2", true, false},
      {"plugin:os|locale", "main", false, false},
      {"get_app_settings", "recording_overlay", true, true},
      {"get_app_settings", "a_third_window", true, true},
      {"get_app_settings", "main", false, false},
  };
  for (const auto& c : cases) {
    const Status access = check_invoke_access(permissions, c.command, c.window, c.local);
    EXPECT_EQ(access.ok(), c.allowed) << c.command << " from " << c.window;
    if (!c.allowed) {
      EXPECT_EQ(access.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace parlen
