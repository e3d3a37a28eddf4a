// A Secret Service that never answers (a hung keyring) on the desktop's session bus: it owns
// org.freedesktop.secrets and answers property reads, but no method call. The headless commands
// never ask it, and the desktop's main window maps at once while the service is still asked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/shell/x11_client.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

// argv[1]: the file each method call's name is written to; argv[2]: made once the name is owned.
constexpr const char* kHungSecretService = R"(import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.Secret.Service">
<method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
  <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
<method name="CreateCollection"><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
  <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
<method name="SearchItems"><arg type="a{ss}" direction="in"/>
  <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
<method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
<method name="Lock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
<method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
  <arg type="a{o(oayays)}" direction="out"/></method>
<method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
<method name="SetAlias"><arg type="s" direction="in"/><arg type="o" direction="in"/></method>
<property name="Collections" type="ao" access="read"/>
</interface></node>"""
held = []
calls = open(sys.argv[1], "a", buffering=1)
def method_call(connection, sender, path, interface, method, parameters, invocation):
    calls.write(method + "\n")
    held.append(invocation)
def get_property(connection, sender, path, interface, name):
    return GLib.Variant("ao", [])
def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object("/org/freedesktop/secrets", node.interfaces[0], method_call, get_property, None)
def on_name(connection, name):
    open(sys.argv[2], "w").close()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
GLib.MainLoop().run()
)";

class HungKeyring : public ParlenOnDesktop {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(put_model());
    std::ofstream(session_.root() / "secrets.py") << kHungSecretService;
    const fs::path owned = session_.root() / "secrets-owned";
    service_ = session_.spawn(
        {"/usr/bin/python3", (session_.root() / "secrets.py").string(), calls().string(), owned.string()},
        "secrets");
    ASSERT_TRUE(wait_until([&] { return fs::exists(owned); })) << read_file(session_.root() / "secrets.err");
  }
  void TearDown() override {
    ParlenOnDesktop::TearDown();
    if (service_ > 0) {
      kill(service_, SIGTERM);
      waitpid(service_, nullptr, 0);
    }
  }
  fs::path calls() const { return session_.root() / "secret-calls"; }

  pid_t service_ = -1;
};

TEST_F(HungKeyring, TheHeadlessCommandsNeverAskIt) {
  const auto [status, out] = session_.run({PARLEN_EXECUTABLE, "--list-models"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("tiny-whisper"), std::string::npos) << out;
  EXPECT_EQ(read_file(calls()), "") << "the Secret Service was asked";
}

// The service never answers, so a start that waited for it would map its window only once the
// bus gives up on the call (25 s): the window maps long before that.
TEST_F(HungKeyring, TheMainWindowMapsWhileTheServiceHangs) {
  write_settings(R"({"settings":{"selected_model":"tiny-whisper","onboarding_completed":true,)"
                 R"("show_whats_new_on_update":false}})",
                 true);
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen",
                           {{"OMP_WAIT_POLICY", "PASSIVE"}, {"PARLEN_DISABLE_UPDATER", "1"}});
  X11Client x11(session_.display());
  // Far below the bus's 25 s, far above a slow (sanitized, loaded) start's few seconds.
  EXPECT_TRUE(wait_until(
      [&] {
        auto window = x11.find_window("Parlen");
        return window && x11.is_viewable(*window);
      },
      std::chrono::seconds(15)))
      << "the main window did not map while the service hung\n"
      << log();
  EXPECT_TRUE(wait_until([&] { return !read_file(calls()).empty(); }))
      << "the desktop never asked the service";
}

}  // namespace
}  // namespace parlen::testing
