// The battery check over folders laid out as the kernel's power-supply class: which supplies
// make the machine a laptop.

#include "platform/power/power_supply.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/support/scratch_dir.h"

namespace parlen::platform::power {
namespace {

namespace fs = std::filesystem;

// Builds one folder per supply inside a scratch folder, with the files type and scope as the
// kernel lays them out, and asks has_internal_battery whether one of them is a battery that powers
// the machine. A null in Supply means that the file is not written at all, which differs from an
// empty file. The table covers missing files, trailing newlines and mixed supplies, and a path
// that does not exist must give false.
struct Supply {
  const char* type;   // null: no type file
  const char* scope;  // null: no scope file
};

struct BatteryCase {
  const char* name;
  std::map<std::string, Supply> supplies;
  bool laptop;
};

TEST(PowerSupply, OnlyABatteryThatPowersTheMachineMakesALaptop) {
  const BatteryCase cases[] = {
      {"no supplies", {}, false},
      {"mains only", {{"AC", {"Mains", nullptr}}}, false},
      {"internal battery", {{"AC", {"Mains", nullptr}}, {"BAT0", {"Battery", nullptr}}}, true},
      {"battery with the system's scope", {{"BAT1", {"Battery\n", "System\n"}}}, true},
      {"a wireless mouse's battery", {{"hidpp_battery_0", {"Battery", "Device"}}}, false},
      {"a mouse's and the machine's",
       {{"hidpp_battery_0", {"Battery", "Device"}}, {"BAT0", {"Battery", nullptr}}},
       true},
      {"a UPS", {{"ups", {"UPS", nullptr}}}, false},
      {"a supply without a type", {{"odd", {nullptr, nullptr}}}, false},
      {"the type in another letter case", {{"BAT0", {"battery", nullptr}}}, false},
  };
  for (const BatteryCase& c : cases) {
    SCOPED_TRACE(c.name);
    parlen_test::ScratchDir folder("power-supply");
    for (const auto& [name, supply] : c.supplies) {
      const fs::path dir = folder.path() / name;
      // The folder is made even when both files are left out, so the supply without a type is
      // still an entry to look at.
      fs::create_directories(dir);
      if (supply.type) std::ofstream(dir / "type") << supply.type;
      if (supply.scope) std::ofstream(dir / "scope") << supply.scope;
    }
    EXPECT_EQ(has_internal_battery(folder.path()), c.laptop);
  }
  EXPECT_FALSE(has_internal_battery("/nonexistent/power_supply"));
}

}  // namespace
}  // namespace parlen::platform::power
