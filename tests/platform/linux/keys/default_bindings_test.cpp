// The default dictation shortcuts against the key bindings that common Linux desktops ship:
// a default the window manager or the desktop already takes never reaches us (the grab is
// refused or the desktop swallows the keys), and a new user's first dictation is lost.
// GNOME, Xfce and Openbox entries are taken from the files Debian 12 installs (their
// schemas and configuration); KDE's are listed below with where they live.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keyhook/hotkey.h"
#include "platform/linux/keys/x11_keysyms.h"
#include "src/settings/defaults.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef Bool

namespace parlen {
namespace {

// Two readers bring shortcuts written in different ways to one comparable form. desktop_chord
// parses a table row in its desktop's syntax, while binding_chord takes a default of the
// application through keyhook's parser and the X11 key lookup. Both end in a Chord, and the
// equality of two chords is the whole conflict check. Either reader answers nullopt for text it
// cannot resolve, and nullopt never equals a real chord, so the readability test is what gives the
// comparison test its meaning. The Xlib functions called here work on key names and keysym values
// alone, so they need no connection to a display.
struct DesktopBinding {
  const char* desktop;  // gnome, xfce and kde: their own key syntax; openbox: "C-A-Left"
  // Modifiers come first and the key last, in the syntax that `desktop` selects. Each modifier
  // must be a spelling that modifier_named knows, and the key must be an X keysym name or one of
  // the aliases in keysym_named.
  const char* keys;
  // Never parsed: it only appears in the failure message, to lead the reader to the setting that
  // takes the keys.
  const char* where;
};

// The same chord may stand in several rows. Alt+F4, for one, is listed for all four desktops, and
// each row that matches a default reports its own failure, so the output names every desktop
// concerned. A new row needs no other change as long as its modifier and key names are known to
// the readers below.
constexpr DesktopBinding kDesktopBindings[] = {
    // GNOME 43: gsettings-desktop-schemas, mutter-common, gnome-settings-daemon-common and
    // gnome-shell-common (every default of their .gschema.xml files that carries a modifier).
    // Xfce 4.18: /etc/xdg/xfce4/xfconf/xfce-perchannel-xml/xfce4-keyboard-shortcuts.xml of
    // libxfce4ui-common. Openbox 3.6: /etc/xdg/openbox/rc.xml.
    {"gnome", "<Super>Home", "org.gnome.desktop.wm.keybindings switch-to-workspace-1"},
    {"gnome", "<Super>Page_Up", "org.gnome.desktop.wm.keybindings switch-to-workspace-left"},
    {"gnome", "<Super><Alt>Left", "org.gnome.desktop.wm.keybindings switch-to-workspace-left"},
    {"gnome", "<Control><Alt>Left", "org.gnome.desktop.wm.keybindings switch-to-workspace-left"},
    {"gnome", "<Super>Page_Down", "org.gnome.desktop.wm.keybindings switch-to-workspace-right"},
    {"gnome", "<Super><Alt>Right", "org.gnome.desktop.wm.keybindings switch-to-workspace-right"},
    {"gnome", "<Control><Alt>Right", "org.gnome.desktop.wm.keybindings switch-to-workspace-right"},
    {"gnome", "<Control><Alt>Up", "org.gnome.desktop.wm.keybindings switch-to-workspace-up"},
    {"gnome", "<Control><Alt>Down", "org.gnome.desktop.wm.keybindings switch-to-workspace-down"},
    {"gnome", "<Super>End", "org.gnome.desktop.wm.keybindings switch-to-workspace-last"},
    {"gnome", "<Super>Above_Tab", "org.gnome.desktop.wm.keybindings switch-group"},
    {"gnome", "<Alt>Above_Tab", "org.gnome.desktop.wm.keybindings switch-group"},
    {"gnome", "<Shift><Super>Above_Tab", "org.gnome.desktop.wm.keybindings switch-group-backward"},
    {"gnome", "<Shift><Alt>Above_Tab", "org.gnome.desktop.wm.keybindings switch-group-backward"},
    {"gnome", "<Super>Tab", "org.gnome.desktop.wm.keybindings switch-applications"},
    {"gnome", "<Alt>Tab", "org.gnome.desktop.wm.keybindings switch-applications"},
    {"gnome", "<Shift><Super>Tab", "org.gnome.desktop.wm.keybindings switch-applications-backward"},
    {"gnome", "<Shift><Alt>Tab", "org.gnome.desktop.wm.keybindings switch-applications-backward"},
    {"gnome", "<Control><Alt>Tab", "org.gnome.desktop.wm.keybindings switch-panels"},
    {"gnome", "<Shift><Control><Alt>Tab", "org.gnome.desktop.wm.keybindings switch-panels-backward"},
    {"gnome", "<Alt>F6", "org.gnome.desktop.wm.keybindings cycle-group"},
    {"gnome", "<Shift><Alt>F6", "org.gnome.desktop.wm.keybindings cycle-group-backward"},
    {"gnome", "<Alt>Escape", "org.gnome.desktop.wm.keybindings cycle-windows"},
    {"gnome", "<Shift><Alt>Escape", "org.gnome.desktop.wm.keybindings cycle-windows-backward"},
    {"gnome", "<Control><Alt>Escape", "org.gnome.desktop.wm.keybindings cycle-panels"},
    {"gnome", "<Shift><Control><Alt>Escape", "org.gnome.desktop.wm.keybindings cycle-panels-backward"},
    {"gnome", "<Alt>F2", "org.gnome.desktop.wm.keybindings panel-run-dialog"},
    {"gnome", "<Alt>space", "org.gnome.desktop.wm.keybindings activate-window-menu"},
    {"gnome", "<Alt>F10", "org.gnome.desktop.wm.keybindings toggle-maximized"},
    {"gnome", "<Super>Up", "org.gnome.desktop.wm.keybindings maximize"},
    {"gnome", "<Super>Down", "org.gnome.desktop.wm.keybindings unmaximize"},
    {"gnome", "<Alt>F5", "org.gnome.desktop.wm.keybindings unmaximize"},
    {"gnome", "<Super>h", "org.gnome.desktop.wm.keybindings minimize"},
    {"gnome", "<Alt>F4", "org.gnome.desktop.wm.keybindings close"},
    {"gnome", "<Alt>F7", "org.gnome.desktop.wm.keybindings begin-move"},
    {"gnome", "<Alt>F8", "org.gnome.desktop.wm.keybindings begin-resize"},
    {"gnome", "<Super><Shift>Home", "org.gnome.desktop.wm.keybindings move-to-workspace-1"},
    {"gnome", "<Super><Shift>End", "org.gnome.desktop.wm.keybindings move-to-workspace-last"},
    {"gnome", "<Super><Shift>Page_Up", "org.gnome.desktop.wm.keybindings move-to-workspace-left"},
    {"gnome", "<Super><Shift><Alt>Left", "org.gnome.desktop.wm.keybindings move-to-workspace-left"},
    {"gnome", "<Control><Shift><Alt>Left", "org.gnome.desktop.wm.keybindings move-to-workspace-left"},
    {"gnome", "<Super><Shift>Page_Down", "org.gnome.desktop.wm.keybindings move-to-workspace-right"},
    {"gnome", "<Super><Shift><Alt>Right", "org.gnome.desktop.wm.keybindings move-to-workspace-right"},
    {"gnome", "<Control><Shift><Alt>Right", "org.gnome.desktop.wm.keybindings move-to-workspace-right"},
    {"gnome", "<Control><Shift><Alt>Up", "org.gnome.desktop.wm.keybindings move-to-workspace-up"},
    {"gnome", "<Control><Shift><Alt>Down", "org.gnome.desktop.wm.keybindings move-to-workspace-down"},
    {"gnome", "<Super><Shift>Left", "org.gnome.desktop.wm.keybindings move-to-monitor-left"},
    {"gnome", "<Super><Shift>Right", "org.gnome.desktop.wm.keybindings move-to-monitor-right"},
    {"gnome", "<Super><Shift>Up", "org.gnome.desktop.wm.keybindings move-to-monitor-up"},
    {"gnome", "<Super><Shift>Down", "org.gnome.desktop.wm.keybindings move-to-monitor-down"},
    {"gnome", "<Super>space", "org.gnome.desktop.wm.keybindings switch-input-source"},
    {"gnome", "<Shift><Super>space", "org.gnome.desktop.wm.keybindings switch-input-source-backward"},
    {"gnome", "<Shift>XF86Keyboard", "org.gnome.desktop.wm.keybindings switch-input-source-backward"},
    {"gnome", "<Super>Left", "org.gnome.mutter toggle-tiled-left"},
    {"gnome", "<Super>Right", "org.gnome.mutter toggle-tiled-right"},
    {"gnome", "<Super>p", "org.gnome.mutter switch-monitor"},
    {"gnome", "<Primary><Alt>F1", "org.gnome.mutter.wayland switch-to-session-1"},
    {"gnome", "<Primary><Alt>F2", "org.gnome.mutter.wayland switch-to-session-2"},
    {"gnome", "<Primary><Alt>F3", "org.gnome.mutter.wayland switch-to-session-3"},
    {"gnome", "<Primary><Alt>F4", "org.gnome.mutter.wayland switch-to-session-4"},
    {"gnome", "<Primary><Alt>F5", "org.gnome.mutter.wayland switch-to-session-5"},
    {"gnome", "<Primary><Alt>F6", "org.gnome.mutter.wayland switch-to-session-6"},
    {"gnome", "<Primary><Alt>F7", "org.gnome.mutter.wayland switch-to-session-7"},
    {"gnome", "<Primary><Alt>F8", "org.gnome.mutter.wayland switch-to-session-8"},
    {"gnome", "<Primary><Alt>F9", "org.gnome.mutter.wayland switch-to-session-9"},
    {"gnome", "<Primary><Alt>F10", "org.gnome.mutter.wayland switch-to-session-10"},
    {"gnome", "<Primary><Alt>F11", "org.gnome.mutter.wayland switch-to-session-11"},
    {"gnome", "<Primary><Alt>F12", "org.gnome.mutter.wayland switch-to-session-12"},
    {"gnome", "<Super>Escape", "org.gnome.mutter.wayland restore-shortcuts"},
    {"gnome", "<Control><Alt>Delete", "org.gnome.settings-daemon.plugins.media-keys logout"},
    {"gnome", "<Super>l", "org.gnome.settings-daemon.plugins.media-keys screensaver"},
    {"gnome", "<Alt><Super>8", "org.gnome.settings-daemon.plugins.media-keys magnifier"},
    {"gnome", "<Alt><Super>s", "org.gnome.settings-daemon.plugins.media-keys screenreader"},
    {"gnome", "<Alt><Super>equal", "org.gnome.settings-daemon.plugins.media-keys magnifier-zoom-in"},
    {"gnome", "<Alt><Super>minus", "org.gnome.settings-daemon.plugins.media-keys magnifier-zoom-out"},
    {"gnome", "<Super>F1", "org.gnome.settings-daemon.plugins.media-keys help"},
    {"gnome", "<Ctrl>XF86AudioNext", "org.gnome.settings-daemon.plugins.media-keys next-static"},
    {"gnome", "<Ctrl>XF86AudioPlay", "org.gnome.settings-daemon.plugins.media-keys play-static"},
    {"gnome", "<Ctrl>XF86AudioPrev", "org.gnome.settings-daemon.plugins.media-keys previous-static"},
    {"gnome", "<Ctrl>XF86AudioLowerVolume",
     "org.gnome.settings-daemon.plugins.media-keys volume-down-static"},
    {"gnome", "<Ctrl>XF86AudioRaiseVolume", "org.gnome.settings-daemon.plugins.media-keys volume-up-static"},
    {"gnome", "<Alt>XF86AudioLowerVolume",
     "org.gnome.settings-daemon.plugins.media-keys volume-down-quiet-static"},
    {"gnome", "<Alt><Ctrl>XF86AudioLowerVolume",
     "org.gnome.settings-daemon.plugins.media-keys volume-down-quiet-static"},
    {"gnome", "<Alt>XF86AudioMute", "org.gnome.settings-daemon.plugins.media-keys volume-mute-quiet-static"},
    {"gnome", "<Alt>XF86AudioRaiseVolume",
     "org.gnome.settings-daemon.plugins.media-keys volume-up-quiet-static"},
    {"gnome", "<Alt><Ctrl>XF86AudioRaiseVolume",
     "org.gnome.settings-daemon.plugins.media-keys volume-up-quiet-static"},
    {"gnome", "<Shift>XF86AudioLowerVolume",
     "org.gnome.settings-daemon.plugins.media-keys volume-down-precise-static"},
    {"gnome", "<Ctrl><Shift>XF86AudioLowerVolume",
     "org.gnome.settings-daemon.plugins.media-keys volume-down-precise-static"},
    {"gnome", "<Shift>XF86AudioRaiseVolume",
     "org.gnome.settings-daemon.plugins.media-keys volume-up-precise-static"},
    {"gnome", "<Ctrl><Shift>XF86AudioRaiseVolume",
     "org.gnome.settings-daemon.plugins.media-keys volume-up-precise-static"},
    {"gnome", "<Ctrl><Super>XF86TouchpadToggle",
     "org.gnome.settings-daemon.plugins.media-keys touchpad-toggle-static"},
    {"gnome", "<Super>o", "org.gnome.settings-daemon.plugins.media-keys rotate-video-lock-static"},
    {"xfce", "<Alt>F1", "xfce4-keyboard-shortcuts commands xfce4-popup-applicationsmenu"},
    {"xfce", "<Alt>F2", "xfce4-keyboard-shortcuts commands xfce4-appfinder --collapsed"},
    {"xfce", "<Alt>F3", "xfce4-keyboard-shortcuts commands xfce4-appfinder"},
    {"xfce", "<Primary><Alt>Delete", "xfce4-keyboard-shortcuts commands xfce4-session-logout"},
    {"xfce", "<Primary><Alt>l", "xfce4-keyboard-shortcuts commands xflock4"},
    {"xfce", "<Primary><Alt>t", "xfce4-keyboard-shortcuts commands exo-open --launch TerminalEmulator"},
    {"xfce", "<Super>p", "xfce4-keyboard-shortcuts commands xfce4-display-settings --minimal"},
    {"xfce", "<Primary>Escape", "xfce4-keyboard-shortcuts commands xfdesktop --menu"},
    {"xfce", "<Alt>Print", "xfce4-keyboard-shortcuts commands xfce4-screenshooter -w"},
    {"xfce", "<Shift>Print", "xfce4-keyboard-shortcuts commands xfce4-screenshooter -r"},
    {"xfce", "<Super>e", "xfce4-keyboard-shortcuts commands thunar"},
    {"xfce", "<Primary><Alt>f", "xfce4-keyboard-shortcuts commands thunar"},
    {"xfce", "<Primary><Alt>Escape", "xfce4-keyboard-shortcuts commands xkill"},
    {"xfce", "<Primary><Shift>Escape", "xfce4-keyboard-shortcuts commands xfce4-taskmanager"},
    {"xfce", "<Super>r", "xfce4-keyboard-shortcuts commands xfce4-appfinder -c"},
    {"xfce", "<Alt><Super>s", "xfce4-keyboard-shortcuts commands orca"},
    {"xfce", "<Alt>Insert", "xfce4-keyboard-shortcuts xfwm4 add_workspace_key"},
    {"xfce", "<Alt>Tab", "xfce4-keyboard-shortcuts xfwm4 cycle_windows_key"},
    {"xfce", "<Alt><Shift>Tab", "xfce4-keyboard-shortcuts xfwm4 cycle_reverse_windows_key"},
    {"xfce", "<Alt>Delete", "xfce4-keyboard-shortcuts xfwm4 del_workspace_key"},
    {"xfce", "<Primary><Alt>Down", "xfce4-keyboard-shortcuts xfwm4 down_workspace_key"},
    {"xfce", "<Primary><Alt>Left", "xfce4-keyboard-shortcuts xfwm4 left_workspace_key"},
    {"xfce", "<Shift><Alt>Page_Down", "xfce4-keyboard-shortcuts xfwm4 lower_window_key"},
    {"xfce", "<Alt>F4", "xfce4-keyboard-shortcuts xfwm4 close_window_key"},
    {"xfce", "<Alt>F6", "xfce4-keyboard-shortcuts xfwm4 stick_window_key"},
    {"xfce", "<Alt>F7", "xfce4-keyboard-shortcuts xfwm4 move_window_key"},
    {"xfce", "<Alt>F8", "xfce4-keyboard-shortcuts xfwm4 resize_window_key"},
    {"xfce", "<Alt>F9", "xfce4-keyboard-shortcuts xfwm4 hide_window_key"},
    {"xfce", "<Alt>F10", "xfce4-keyboard-shortcuts xfwm4 maximize_window_key"},
    {"xfce", "<Alt>F11", "xfce4-keyboard-shortcuts xfwm4 fullscreen_key"},
    {"xfce", "<Alt>F12", "xfce4-keyboard-shortcuts xfwm4 above_key"},
    {"xfce", "<Primary><Shift><Alt>Left", "xfce4-keyboard-shortcuts xfwm4 move_window_left_key"},
    {"xfce", "<Primary><Alt>End", "xfce4-keyboard-shortcuts xfwm4 move_window_next_workspace_key"},
    {"xfce", "<Primary><Alt>Home", "xfce4-keyboard-shortcuts xfwm4 move_window_prev_workspace_key"},
    {"xfce", "<Primary><Shift><Alt>Right", "xfce4-keyboard-shortcuts xfwm4 move_window_right_key"},
    {"xfce", "<Primary><Shift><Alt>Up", "xfce4-keyboard-shortcuts xfwm4 move_window_up_key"},
    {"xfce", "<Primary><Alt>KP_1", "xfce4-keyboard-shortcuts xfwm4 move_window_workspace_1_key"},
    {"xfce", "<Primary><Alt>KP_2", "xfce4-keyboard-shortcuts xfwm4 move_window_workspace_2_key"},
    {"xfce", "<Primary><Alt>KP_3", "xfce4-keyboard-shortcuts xfwm4 move_window_workspace_3_key"},
    {"xfce", "<Primary><Alt>KP_4", "xfce4-keyboard-shortcuts xfwm4 move_window_workspace_4_key"},
    {"xfce", "<Primary><Alt>KP_5", "xfce4-keyboard-shortcuts xfwm4 move_window_workspace_5_key"},
    {"xfce", "<Primary><Alt>KP_6", "xfce4-keyboard-shortcuts xfwm4 move_window_workspace_6_key"},
    {"xfce", "<Primary><Alt>KP_7", "xfce4-keyboard-shortcuts xfwm4 move_window_workspace_7_key"},
    {"xfce", "<Primary><Alt>KP_8", "xfce4-keyboard-shortcuts xfwm4 move_window_workspace_8_key"},
    {"xfce", "<Primary><Alt>KP_9", "xfce4-keyboard-shortcuts xfwm4 move_window_workspace_9_key"},
    {"xfce", "<Alt>space", "xfce4-keyboard-shortcuts xfwm4 popup_menu_key"},
    {"xfce", "<Shift><Alt>Page_Up", "xfce4-keyboard-shortcuts xfwm4 raise_window_key"},
    {"xfce", "<Primary><Alt>Right", "xfce4-keyboard-shortcuts xfwm4 right_workspace_key"},
    {"xfce", "<Primary><Alt>d", "xfce4-keyboard-shortcuts xfwm4 show_desktop_key"},
    {"xfce", "<Primary><Alt>Up", "xfce4-keyboard-shortcuts xfwm4 up_workspace_key"},
    {"xfce", "<Super>Tab", "xfce4-keyboard-shortcuts xfwm4 switch_window_key"},
    {"xfce", "<Primary>F1", "xfce4-keyboard-shortcuts xfwm4 workspace_1_key"},
    {"xfce", "<Primary>F2", "xfce4-keyboard-shortcuts xfwm4 workspace_2_key"},
    {"xfce", "<Primary>F3", "xfce4-keyboard-shortcuts xfwm4 workspace_3_key"},
    {"xfce", "<Primary>F4", "xfce4-keyboard-shortcuts xfwm4 workspace_4_key"},
    {"xfce", "<Primary>F5", "xfce4-keyboard-shortcuts xfwm4 workspace_5_key"},
    {"xfce", "<Primary>F6", "xfce4-keyboard-shortcuts xfwm4 workspace_6_key"},
    {"xfce", "<Primary>F7", "xfce4-keyboard-shortcuts xfwm4 workspace_7_key"},
    {"xfce", "<Primary>F8", "xfce4-keyboard-shortcuts xfwm4 workspace_8_key"},
    {"xfce", "<Primary>F9", "xfce4-keyboard-shortcuts xfwm4 workspace_9_key"},
    {"xfce", "<Primary>F10", "xfce4-keyboard-shortcuts xfwm4 workspace_10_key"},
    {"xfce", "<Primary>F11", "xfce4-keyboard-shortcuts xfwm4 workspace_11_key"},
    {"xfce", "<Primary>F12", "xfce4-keyboard-shortcuts xfwm4 workspace_12_key"},
    {"xfce", "<Super>KP_Left", "xfce4-keyboard-shortcuts xfwm4 tile_left_key"},
    {"xfce", "<Super>KP_Right", "xfce4-keyboard-shortcuts xfwm4 tile_right_key"},
    {"xfce", "<Super>KP_Down", "xfce4-keyboard-shortcuts xfwm4 tile_down_key"},
    {"xfce", "<Super>KP_Up", "xfce4-keyboard-shortcuts xfwm4 tile_up_key"},
    {"xfce", "<Super>KP_Page_Up", "xfce4-keyboard-shortcuts xfwm4 tile_up_right_key"},
    {"xfce", "<Super>KP_Home", "xfce4-keyboard-shortcuts xfwm4 tile_up_left_key"},
    {"xfce", "<Super>KP_End", "xfce4-keyboard-shortcuts xfwm4 tile_down_left_key"},
    {"xfce", "<Super>KP_Next", "xfce4-keyboard-shortcuts xfwm4 tile_down_right_key"},
    {"openbox", "C-A-Left", "rc.xml"},
    {"openbox", "C-A-Right", "rc.xml"},
    {"openbox", "C-A-Up", "rc.xml"},
    {"openbox", "C-A-Down", "rc.xml"},
    {"openbox", "S-A-Left", "rc.xml"},
    {"openbox", "S-A-Right", "rc.xml"},
    {"openbox", "S-A-Up", "rc.xml"},
    {"openbox", "S-A-Down", "rc.xml"},
    {"openbox", "W-F1", "rc.xml"},
    {"openbox", "W-F2", "rc.xml"},
    {"openbox", "W-F3", "rc.xml"},
    {"openbox", "W-F4", "rc.xml"},
    {"openbox", "W-d", "rc.xml"},
    {"openbox", "A-F4", "rc.xml"},
    {"openbox", "A-Escape", "rc.xml"},
    {"openbox", "A-space", "rc.xml"},
    {"openbox", "A-Print", "rc.xml"},
    {"openbox", "A-Tab", "rc.xml"},
    {"openbox", "A-S-Tab", "rc.xml"},
    {"openbox", "C-A-Tab", "rc.xml"},
    {"openbox", "W-S-Right", "rc.xml"},
    {"openbox", "W-S-Left", "rc.xml"},
    {"openbox", "W-S-Up", "rc.xml"},
    {"openbox", "W-S-Down", "rc.xml"},
    {"openbox", "W-e", "rc.xml"},
    // KDE Plasma 5.27: krunner's and konsole's from their .desktop files (plasma-workspace-data,
    // konsole); the rest are compiled into kwin, ksmserver, klipper, plasmashell, kded and
    // spectacle and written as a fresh session's kglobalshortcutsrc lists them (older defaults
    // that upgraded users keep are listed too).
    {"kde", "Alt+Space", "krunner _launch"},
    {"kde", "Alt+F2", "krunner _launch"},
    {"kde", "Alt+Shift+F2", "krunner RunClipboard"},
    {"kde", "Ctrl+Alt+T", "konsole _launch"},
    {"kde", "Alt+F1", "plasmashell activate application launcher"},
    {"kde", "Alt+D", "plasmashell activate widgets"},
    {"kde", "Meta+Q", "plasmashell manage activities"},
    {"kde", "Meta+Tab", "plasmashell next activity"},
    {"kde", "Meta+Shift+Tab", "plasmashell previous activity"},
    {"kde", "Meta+S", "plasmashell stop current activity"},
    {"kde", "Meta+V", "klipper show-on-mouse-pos"},
    {"kde", "Meta+Ctrl+R", "klipper repeat_action"},
    {"kde", "Meta+Ctrl+X", "klipper clipboard_action"},
    {"kde", "Ctrl+Alt+R", "klipper repeat_action (older default)"},
    {"kde", "Ctrl+Alt+X", "klipper clipboard_action (older default)"},
    {"kde", "Ctrl+Alt+V", "klipper show-on-mouse-pos (older default)"},
    {"kde", "Ctrl+Alt+Del", "ksmserver Log Out"},
    {"kde", "Ctrl+Alt+Shift+Del", "ksmserver Log Out Without Confirmation"},
    {"kde", "Ctrl+Alt+Shift+PgDown", "ksmserver Halt Without Confirmation"},
    {"kde", "Ctrl+Alt+Shift+PgUp", "ksmserver Reboot Without Confirmation"},
    {"kde", "Meta+L", "ksmserver Lock Session"},
    {"kde", "Ctrl+Alt+L", "ksmserver Lock Session"},
    {"kde", "Meta+Alt+K", "kded keyboard switch layout"},
    {"kde", "Meta+Alt+L", "kded keyboard last used layout"},
    {"kde", "Meta+P", "kded display"},
    {"kde", "Ctrl+Esc", "kded Show System Activity"},
    {"kde", "Alt+F3", "kwin Window Operations Menu"},
    {"kde", "Alt+F4", "kwin Window Close"},
    {"kde", "Alt+Tab", "kwin Walk Through Windows"},
    {"kde", "Alt+Shift+Tab", "kwin Walk Through Windows (Reverse)"},
    {"kde", "Alt+`", "kwin Walk Through Windows of Current Application"},
    {"kde", "Alt+~", "kwin Walk Through Windows of Current Application (Reverse)"},
    {"kde", "Alt+Shift+F12", "kwin Suspend Compositing"},
    {"kde", "Ctrl+Alt+Esc", "kwin Kill Window"},
    {"kde", "Ctrl+Alt+A", "kwin Activate Window Demanding Attention (older default)"},
    {"kde", "Meta+Ctrl+A", "kwin Activate Window Demanding Attention"},
    {"kde", "Ctrl+F1", "kwin Switch to Desktop 1"},
    {"kde", "Ctrl+F2", "kwin Switch to Desktop 2"},
    {"kde", "Ctrl+F3", "kwin Switch to Desktop 3"},
    {"kde", "Ctrl+F4", "kwin Switch to Desktop 4"},
    {"kde", "Ctrl+F7", "kwin Expose Class"},
    {"kde", "Ctrl+F8", "kwin ShowDesktopGrid"},
    {"kde", "Ctrl+F9", "kwin Expose"},
    {"kde", "Ctrl+F10", "kwin ExposeAll"},
    {"kde", "Ctrl+F12", "kwin Show Desktop"},
    {"kde", "Meta+Ctrl+Left", "kwin Switch One Desktop to the Left"},
    {"kde", "Meta+Ctrl+Right", "kwin Switch One Desktop to the Right"},
    {"kde", "Meta+Ctrl+Up", "kwin Switch One Desktop Up"},
    {"kde", "Meta+Ctrl+Down", "kwin Switch One Desktop Down"},
    {"kde", "Meta+Left", "kwin Window Quick Tile Left"},
    {"kde", "Meta+Right", "kwin Window Quick Tile Right"},
    {"kde", "Meta+Up", "kwin Window Quick Tile Top"},
    {"kde", "Meta+Down", "kwin Window Quick Tile Bottom"},
    {"kde", "Meta+PgUp", "kwin Window Maximize"},
    {"kde", "Meta+PgDown", "kwin Window Minimize"},
    {"kde", "Meta+Shift+Left", "kwin Window to Previous Screen"},
    {"kde", "Meta+Shift+Right", "kwin Window to Next Screen"},
    {"kde", "Meta+Alt+Left", "kwin Switch Window Left"},
    {"kde", "Meta+Alt+Right", "kwin Switch Window Right"},
    {"kde", "Meta+Alt+Up", "kwin Switch Window Up"},
    {"kde", "Meta+Alt+Down", "kwin Switch Window Down"},
    {"kde", "Meta+W", "kwin Overview"},
    {"kde", "Meta+G", "kwin Grid View"},
    {"kde", "Meta+=", "kwin view_zoom_in"},
    {"kde", "Meta+-", "kwin view_zoom_out"},
    {"kde", "Meta+0", "kwin view_actual_size"},
    {"kde", "Meta+Ctrl+I", "kwin Invert Screen Colors"},
    {"kde", "Meta+Ctrl+U", "kwin Invert"},
    {"kde", "Meta+Print", "spectacle ActiveWindowScreenShot"},
    {"kde", "Meta+Shift+Print", "spectacle RectangularRegionScreenShot"},
    {"kde", "Shift+Print", "spectacle FullScreenScreenShot"},
};

// A chord as side-less modifier families plus the key's keysym in lower case.
struct Chord {
  // Holds only the names "ctrl", "alt", "shift" and "super". Being a set, it ignores order and
  // repetition, so GNOME's "<Shift><Alt>Tab" and Xfce's "<Alt><Shift>Tab" give equal chords.
  std::set<std::string> modifiers;
  // NoSymbol is only the starting value: both readers store the resolved keysym before they return
  // a chord, and return nullopt when there is none.
  unsigned long keysym = NoSymbol;
  // Compares both members, so chords match only with exactly the same modifier families and the
  // same key; Ctrl+Alt+T and Ctrl+Alt+Shift+T differ. The tests' EXPECT_NE on optionals and
  // EXPECT_EQ on chords both rest on this operator.
  bool operator==(const Chord&) const = default;
};

// Folds the case of letters so that KDE's "T" and Xfce's "t" become one key: XK_T (0x54) gives
// XK_t (0x74). A keysym without case comes back unchanged. Both readers must pass their keysyms
// through here, or a letter shortcut would fail to match merely because of its spelling.
unsigned long lower_keysym(unsigned long keysym) {
  KeySym lower = NoSymbol;
  KeySym upper = NoSymbol;
  // Xlib writes both forms through its pointers, so `upper` has to exist although it is not used
  // afterwards.
  XConvertCase(keysym, &lower, &upper);
  return lower;
}

// Takes the name by value because an alias may replace it, and because XStringToKeysym needs a
// terminated C string, which a string_view into the middle of a row does not promise. The result
// is nullopt for a name Xlib does not know.
std::optional<unsigned long> keysym_named(std::string name) {
  // Spellings of the desktops that are not X keysym names, each with the X name that stands for
  // it. Above_Tab is not a fixed symbol but a position on the keyboard; it is read here as the
  // grave key, so "<Alt>Above_Tab" equals KDE's "Alt+`".
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"Above_Tab", "grave"}, {"Space", "space"}, {"Esc", "Escape"},        {"Del", "Delete"},
      {"PgUp", "Prior"},      {"PgDown", "Next"}, {"Search", "XF86Search"}, {"`", "grave"},
      {"~", "asciitilde"},    {"=", "equal"},     {"-", "minus"},
  };
  // The loop goes on after a replacement. That does no harm as long as no X name on the right is
  // also an alias on the left, which holds for the present entries; a new pair that breaks this
  // could be translated twice, depending on its place in the list.
  for (const auto& [alias, x_name] : kAliases)
    if (name == alias) name = x_name;
  // The lookup is case-sensitive, hence the alias from "Space" to "space". Different names for one
  // key meet here: "Page_Up" and "Prior" have the same keysym, so GNOME's "<Super>Page_Up" equals
  // KDE's "Meta+PgUp". Keypad names keep values of their own, so KP_1 does not match the digit 1.
  const KeySym keysym = XStringToKeysym(name.c_str());
  // NoSymbol must not pass as a key, or all unknown names would compare as the same one.
  if (keysym == NoSymbol) return std::nullopt;
  return lower_keysym(keysym);
}

// Maps each desktop's spelling to a family name, matching whole words with exact case. The four
// results must stay identical to the names in binding_chord's table: a difference would raise no
// error, it would only stop conflicts with that modifier from being found.
std::optional<std::string> modifier_named(std::string_view name) {
  // Primary is GTK's name for the platform's main accelerator modifier, which is Control on Linux.
  // The single letters here and below are Openbox's.
  if (name == "Control" || name == "Primary" || name == "Ctrl" || name == "C") return "ctrl";
  if (name == "Alt" || name == "A") return "alt";
  if (name == "Shift" || name == "S") return "shift";
  // KDE writes Meta for the key that GTK and Openbox rows call Super or W, so "Meta+L" and
  // "<Super>l" are one chord.
  if (name == "Super" || name == "Meta" || name == "W") return "super";
  // An unknown modifier makes the whole row unreadable in desktop_chord; dropping it instead would
  // leave a different, shorter chord that could match by mistake.
  return std::nullopt;
}

// "<Primary><Alt>t" (GTK), "Ctrl+Alt+T" (KDE), "C-A-Left" (Openbox).
std::optional<Chord> desktop_chord(std::string_view desktop, std::string_view keys) {
  // Modifiers are cut from the front of `keys` one at a time, and what is left at the end is the
  // key. The views point into the caller's text, so nothing is copied until the key name is looked
  // up.
  Chord chord;
  std::string_view key;
  if (desktop == "gnome" || desktop == "xfce") {
    // For "<Control><Alt>Left" the first '>' is at 8, so the 7 characters from 1 give "Control"
    // and 9 are removed. "<Alt>Left" then gives "Alt" and loses 5, leaving "Left", which no longer
    // starts with '<' and ends the loop.
    while (!keys.empty() && keys.front() == '<') {
      const size_t end = keys.find('>');
      // Without this check a row such as "<Alt" would never finish: npos + 1 wraps round to 0, so
      // remove_prefix would take nothing away and the same modifier would be read again for ever.
      if (end == std::string_view::npos) return std::nullopt;
      auto modifier = modifier_named(keys.substr(1, end - 1));
      if (!modifier) return std::nullopt;
      // A repeated modifier, or two spellings of one family, leaves a single entry in the set.
      chord.modifiers.insert(*modifier);
      keys.remove_prefix(end + 1);
    }
    key = keys;
  } else {
    // Any desktop other than gnome, xfce and openbox is read with '+', so a row with a new desktop
    // name falls into KDE's syntax unless a case is added for it.
    const char separator = desktop == "openbox" ? '-' : '+';
    // The search starts at 1 so that a separator character standing first in the rest is taken as
    // the key and not as an empty modifier. "Meta+Ctrl+R" is cut at 4 to give "super", then
    // "Ctrl+R" at 4 to give "ctrl", and "R" remains because no separator follows.
    for (size_t at; (at = keys.find(separator, 1)) != std::string_view::npos;) {
      // Everything before a separator has to be a modifier; a row with two ordinary keys is
      // therefore rejected here.
      auto modifier = modifier_named(keys.substr(0, at));
      if (!modifier) return std::nullopt;
      chord.modifiers.insert(*modifier);
      keys.remove_prefix(at + 1);
    }
    key = keys;
  }
  // Both syntaxes meet again here, so aliases and case folding apply equally to all desktops. An
  // empty rest, as after "Alt+", names no keysym and makes the row unreadable.
  auto keysym = keysym_named(std::string(key));
  if (!keysym) return std::nullopt;
  chord.keysym = *keysym;
  return chord;
}

// What the X11 back ends grab for one of our binding texts.
std::optional<Chord> binding_chord(const std::string& text) {
  auto hotkey = keyhook::parse_hotkey(text);
  // A text the parser refuses and a shortcut made of modifiers alone both end here, since a chord
  // needs a key to compare. The check also has to come before hotkey->key is dereferenced further
  // down.
  if (!hotkey || !hotkey->key) return std::nullopt;
  Chord chord;
  // Each entry joins the left and right bits of one modifier, because the desktops' rows do not
  // tell the sides apart. keyhook's OPT and CMD bits become "alt" and "super", the names
  // modifier_named gives to Alt and to Super or Meta.
  const std::pair<keyhook::Modifiers, const char*> families[] = {
      {keyhook::CTRL_LEFT | keyhook::CTRL_RIGHT, "ctrl"},
      {keyhook::OPT_LEFT | keyhook::OPT_RIGHT, "alt"},
      {keyhook::SHIFT_LEFT | keyhook::SHIFT_RIGHT, "shift"},
      {keyhook::CMD_LEFT | keyhook::CMD_RIGHT, "super"},
  };
  // One side is enough: a shortcut with only CTRL_LEFT set and one with both control bits set each
  // get a single "ctrl". A binding limited to one side is thus still reported when a desktop uses
  // that modifier, as the desktop's row covers both sides.
  for (const auto& [family, name] : families)
    if ((hotkey->modifiers.bits & family.bits) != 0) chord.modifiers.insert(name);
  // Uses the platform code's own key lookup and not a second table here, so the comparison is made
  // with the keysym that code gives for the key. A key without a keysym makes the binding
  // unreadable.
  auto keysym = platform::linux_x11::keysym_for_key(*hotkey->key);
  if (!keysym) return std::nullopt;
  // The same folding as in keysym_named; leaving it out on this side could hide a conflict on a
  // letter key.
  chord.keysym = lower_keysym(*keysym);
  return chord;
}

// Guards the comparison test below. A row with a misspelt modifier or key reads as nullopt, which
// differs from every real chord, so there it would pass without having checked anything.
TEST(DefaultBindings, EveryDesktopBindingOfTheTableIsReadable) {
  // EXPECT rather than ASSERT, so that one run lists all the unreadable rows.
  for (const DesktopBinding& row : kDesktopBindings)
    EXPECT_TRUE(desktop_chord(row.desktop, row.keys)) << row.desktop << " " << row.keys;
}

// Compares every default with every row of every desktop, whichever desktop the test runs on; it
// reads only the table and needs none of those desktops installed.
TEST(DefaultBindings, NoCommonLinuxDesktopTakesADefaultShortcut) {
  const AppSettings defaults = build_default_settings();
  for (const auto& [id, binding] : defaults.bindings) {
    // Takes the shipped default text of the binding, which is what a new user starts with.
    auto ours = binding_chord(binding.default_binding);
    // Without a chord on our side every readable row would count as different and the binding
    // would pass unchecked. A failure ends the whole test here, so the bindings that follow are
    // not compared in that run.
    ASSERT_TRUE(ours) << id << ": " << binding.default_binding;
    // Rows are parsed again for each binding, which is cheap for a table of this size. A match
    // does not stop the loop, so all rows in conflict with a binding are reported together.
    for (const DesktopBinding& row : kDesktopBindings)
      EXPECT_NE(desktop_chord(row.desktop, row.keys), ours)
          << id << " \"" << binding.default_binding << "\" is " << row.desktop << "'s " << row.keys << " ("
          << row.where << ")";
  }
}

// Ties the two defaults to each other without naming the keys: both may change, as long as the
// second remains the first plus Shift.
TEST(DefaultBindings, PostProcessingIsTheTranscribeKeysWithShift) {
  const AppSettings defaults = build_default_settings();
  // at() throws std::out_of_range when an id is missing, which GoogleTest reports as a failure of
  // this test, so renaming either id shows up here.
  auto plain = binding_chord(defaults.bindings.at("transcribe").default_binding);
  auto post = binding_chord(defaults.bindings.at("transcribe_with_post_process").default_binding);
  // Both optionals are dereferenced below, so the test has to stop if either is empty.
  ASSERT_TRUE(plain && post);
  // Needed because the insertion below does nothing when Shift is already there: if both defaults
  // were the same Shift chord, the final comparison alone would accept them.
  EXPECT_FALSE(plain->modifiers.contains("shift"));
  plain->modifiers.insert("shift");
  // Equality also rules out additional modifiers: if the plain chord were Ctrl+Space, only
  // Ctrl+Shift+Space would pass, not Ctrl+Alt+Shift+Space. Sides are not compared, since the
  // chords no longer carry them.
  EXPECT_EQ(*plain, *post);
}

}  // namespace
}  // namespace parlen
