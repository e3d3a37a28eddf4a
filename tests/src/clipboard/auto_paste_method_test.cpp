/*
 * Checks the choice of paste chord from the class of the focused window, using a table of window
 * classes and expected methods. Known terminals get Shift+Insert or Ctrl+Shift+V; everything else
 * falls back to Ctrl+V.
 */
#include "src/clipboard/auto_paste_method.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

using platform::input::WindowClass;

TEST(AutoPasteMethod, TerminalsGetTheirChordAndOtherWindowsCtrlV) {
  struct Case {
    std::optional<WindowClass> window;
    PasteMethod method;
  };
  // The last two rows are the edge cases: a window with empty names and no window at all both give
  // Ctrl+V, so a failed lookup still pastes.
  const Case cases[] = {
      {WindowClass{"xterm", "XTerm"}, PasteMethod::ShiftInsert},
      {WindowClass{"urxvt", "URxvt"}, PasteMethod::ShiftInsert},
      {WindowClass{"xfce4-terminal", "Xfce4-terminal"}, PasteMethod::CtrlShiftV},
      {WindowClass{"gnome-terminal-server", "Gnome-terminal"}, PasteMethod::CtrlShiftV},
      {WindowClass{"konsole", "konsole"}, PasteMethod::CtrlShiftV},
      {WindowClass{"foot", "foot"}, PasteMethod::CtrlShiftV},
      {WindowClass{"Alacritty", "Alacritty"}, PasteMethod::CtrlShiftV},
      {WindowClass{"kitty", "kitty"}, PasteMethod::CtrlShiftV},
      {WindowClass{"org.wezfurlong.wezterm", "org.wezfurlong.wezterm"}, PasteMethod::CtrlShiftV},
      {WindowClass{"tilix", "Tilix"}, PasteMethod::CtrlShiftV},
      {WindowClass{"terminator", "Terminator"}, PasteMethod::CtrlShiftV},
      {WindowClass{"mousepad", "Mousepad"}, PasteMethod::CtrlV},
      {WindowClass{"", ""}, PasteMethod::CtrlV},
      {std::nullopt, PasteMethod::CtrlV},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; the optional must be tested first, as the last row has
    // no window to read a name from.
    SCOPED_TRACE(c.window ? c.window->class_name : "no window");
    EXPECT_EQ(paste_method_for_window(c.window), c.method);
  }
}

}  // namespace
}  // namespace parlen
