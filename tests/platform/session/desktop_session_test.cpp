// What kind of session the environment and the compositor's answer make, where its windows go,
// and the one line the log and the Debug section show for it.

#include "platform/session/desktop_session.h"

#include <gtest/gtest.h>

namespace parlen::platform::session {
namespace {

// Feeds made-up environments and compositor answers to classify_session, then checks the kind of
// session, where its windows go and the line that describe_session builds from the result. The
// inputs are plain values, so no desktop has to be running. environment_tells_wayland is checked
// apart, because it takes just two of the variables and no compositor answer.
TEST(DesktopSession, TheCompositorsAnswerTheXDisplayAndTheLayerShellDecideWhereWindowsGo) {
  struct Case {
    const char* what;
    SessionEnvironment environment;
    // No value means that the compositor gave no answer, which is not the same as
    // WaylandGlobals{}, an answer that offers nothing. With an X display present, the first makes
    // the session X11, while the second leaves it Wayland with its windows on X11.
    std::optional<WaylandGlobals> globals;
    SessionKind kind;
    bool windows_on_wayland;
  };
  const Case cases[] = {
      {"X11", {"", "x11", ":0", "XFCE"}, std::nullopt, SessionKind::X11, false},
      {"sway with XWayland",
       {"wayland-1", "wayland", ":0", "sway"},
       WaylandGlobals{true, true, true},
       SessionKind::Wayland,
       true},
      {"GNOME with XWayland",
       {"wayland-0", "wayland", ":0", "GNOME"},
       WaylandGlobals{false, false, false},
       SessionKind::Wayland,
       false},
      {"GNOME without XWayland",
       {"wayland-0", "wayland", "", "GNOME"},
       WaylandGlobals{},
       SessionKind::Wayland,
       true},
      {"a compositor that did not answer, XWayland there",
       {"wayland-9", "wayland", ":1", ""},
       std::nullopt,
       SessionKind::X11,
       false},
      {"nothing at all", {"", "tty", "", ""}, std::nullopt, SessionKind::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DesktopSession session = classify_session(c.environment, c.globals, {});
    EXPECT_EQ(session.kind, c.kind);
    EXPECT_EQ(session.windows_on_wayland(), c.windows_on_wayland);
  }
}

// Shortcuts follow the environment alone: a session that says Wayland keeps X key grabs away
// even when no compositor answers.
TEST(DesktopSession, TheEnvironmentAloneTellsAWaylandSession) {
  struct Case {
    const char* wayland_display;
    const char* xdg_session_type;
    bool wayland;
  };
  // One sign is enough: a display name wins even over a session type of x11, and the type works
  // without a display name. Letter case counts in the type, so "Wayland" is not taken for
  // "wayland".
  for (const Case& c :
       {Case{"wayland-0", "", true}, Case{"", "wayland", true}, Case{"wayland-1", "x11", true},
        Case{"", "x11", false}, Case{"", "Wayland", false}, Case{"", "", false}}) {
    EXPECT_EQ(environment_tells_wayland(c.wayland_display, c.xdg_session_type), c.wayland)
        << c.wayland_display << " / " << c.xdg_session_type;
  }
}

TEST(DesktopSession, OneLineSaysTheKindTheVariablesTheWindowsAndWhatTheCompositorOffers) {
  EXPECT_EQ(describe_session(classify_session({"", "x11", ":0", ""}, std::nullopt, {})),
            "X11 (WAYLAND_DISPLAY unset, XDG_SESSION_TYPE=x11, DISPLAY=:0)");
  // The third flag stands for data control: with it false, only the other two offers are listed.
  EXPECT_EQ(describe_session(
                classify_session({"wayland-1", "wayland", "", ""}, WaylandGlobals{true, true, false}, {})),
            "Wayland (WAYLAND_DISPLAY=wayland-1, XDG_SESSION_TYPE=wayland, DISPLAY unset); windows: Wayland; "
            "compositor offers: layer shell, virtual keyboard");
  EXPECT_EQ(describe_session(classify_session({"wayland-0", "wayland", ":0", ""}, WaylandGlobals{}, {})),
            "Wayland (WAYLAND_DISPLAY=wayland-0, XDG_SESSION_TYPE=wayland, DISPLAY=:0); windows: X11 through "
            "XWayland; compositor offers: none of layer shell, virtual keyboard, data control");
  // With neither an answer nor an X display the kind reads as no desktop, and the reason passed as
  // the third argument closes the line.
  EXPECT_EQ(
      describe_session(classify_session({"wayland-9", "", "", ""}, std::nullopt,
                                        "the Wayland compositor at wayland-9 did not answer: No such file or "
                                        "directory")),
      "no desktop (WAYLAND_DISPLAY=wayland-9, XDG_SESSION_TYPE unset, DISPLAY unset); the Wayland compositor "
      "at wayland-9 did not answer: No such file or directory");
}

}  // namespace
}  // namespace parlen::platform::session
