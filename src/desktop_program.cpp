// The application proper, loaded by the `parlen` launcher (main.cpp) once it knows that this
// process runs the application: everything that needs GTK, WebKit, the speech library or a
// manager lives here.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/linux/audio/pulse_audio_host.h"
#include "platform/linux/autostart/xdg_autostart.h"
#include "platform/linux/clipboard/data_control_clipboard.h"
#include "platform/linux/clipboard/gtk_clipboard.h"
#include "platform/linux/clipboard/wl_clipboard.h"
#include "platform/linux/folder_watch/gio_folder_watch.h"
#include "platform/linux/keys/gdk_shortcut_service.h"
#include "platform/linux/keys/portal_shortcuts.h"
#include "platform/linux/keys/x11_event_source.h"
#include "platform/linux/notifications/freedesktop_notifier.h"
#include "platform/linux/opener/gio_opener.h"
#include "platform/linux/permissions/x11_permissions.h"
#include "platform/linux/secure_input/x11_delivery_probe.h"
#include "platform/linux/session/session_probe.h"
#include "platform/linux/shell/gtk_shell.h"
#include "platform/linux/single_instance/single_instance_linux.h"
#include "platform/linux/tray/appindicator_tray.h"
#include "src/cli/cli_args.h"
#include "src/desktop_input_backend.h"
#include "src/desktop_program.h"
#include "src/input/tool_input_simulator.h"
#include "src/lib/desktop/desktop_platform.h"
#include "src/lib/process_start.h"
#include "src/lib/run_application.h"
#include "src/portable/portable.h"
#include "src/utils/log.h"

namespace {

std::string path_variable() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// The desktop's Linux implementations: GTK and WebKitGTK, GIO, the session bus, PulseAudio,
// and X11 (RECORD for the own keyboard hook, passive grabs for the shell's shortcuts, XTest); in a
// Wayland session the desktop portal's global shortcuts, the clipboard through the compositor's
// data control or wl-clipboard, keys and text through a typing tool.
parlen::DesktopPlatform linux_desktop(int argc, char** argv) {
  parlen::DesktopPlatform desktop;
  desktop.arguments.assign(argv, argv + argc);
  desktop.session = parlen::platform::session::detect_desktop_session();
  const parlen::platform::session::DesktopSession session = desktop.session;
  desktop.claim_instance = &parlen::platform::single_instance::claim_or_forward;
  desktop.create_shell = [session] { return parlen::platform::shell::create_gtk_shell(session); };
  desktop.create_opener = &parlen::platform::opener::create_gio_opener;
  desktop.watch_folder = &parlen::platform::folder_watch::watch_folder_with_gio;
  desktop.create_tray_host = &parlen::platform::tray::create_appindicator_tray_host;
  desktop.create_notifier = [](const std::string& icon) {
    return std::shared_ptr<parlen::platform::notifications::Notifier>(
        parlen::platform::notifications::create_freedesktop_notifier("Parlen", icon));
  };
  desktop.connect_audio = []() -> parlen::Result<std::shared_ptr<parlen::platform::audio::AudioHost>> {
    // The desktop app keeps going without a sound server and picks one up when it appears.
    auto host = parlen::platform::linux_audio::PulseAudioHost::follow();
    if (!host) return std::move(host).take_error();
    return std::shared_ptr<parlen::platform::audio::AudioHost>(*host);
  };
  desktop.create_autostart = []() -> parlen::Result<std::unique_ptr<parlen::platform::autostart::Autostart>> {
    auto dir = parlen::platform::autostart::xdg_autostart_dir();
    if (!dir) return std::move(dir).take_error();
    auto executable = parlen::current_executable_path();
    if (!executable) return parlen::make_error("the executable's path is unknown");
    return parlen::platform::autostart::create_xdg_autostart(*dir / "com.parlen.desktop.desktop",
                                                             *executable);
  };
  desktop.create_keyboard_hook = [] {
    return parlen::platform::keys::KeyboardHook{parlen::platform::linux_x11::x11_event_source_factory()};
  };
  desktop.create_shortcut_service = [] { return parlen::platform::keys::create_gdk_shortcut_service(); };
  desktop.wayland_session = [session] {
    return parlen::platform::session::environment_tells_wayland(session.wayland_display,
                                                                session.xdg_session_type);
  };
  desktop.connect_shortcut_portal = &parlen::platform::keys::connect_shortcut_portal;
  desktop.create_clipboard = [session]() -> std::shared_ptr<parlen::platform::clipboard::Clipboard> {
    // A Wayland client reaches the clipboard by itself only while it has the focus; the
    // compositor's data control, or wl-clipboard (which uses it, or a focus of its own where
    // there is none), reach it at any time.
    if (session.on_wayland()) {
      if (session.data_control) {
        auto own = parlen::platform::clipboard::create_data_control_clipboard();
        if (own) return *own;
        LOG_WARN("parlen_app_lib::clipboard", "The compositor's data control could not be used: {}",
                 own.error());
      }
      if (parlen::platform::clipboard::wl_clipboard_available(path_variable()))
        return parlen::platform::clipboard::create_wl_clipboard();
      LOG_WARN(
          "parlen_app_lib::clipboard",
          "The compositor offers no data control and wl-copy and wl-paste (package wl-clipboard) are not "
          "on the PATH: the clipboard is reached through GTK, which under Wayland works only while a "
          "Parlen window has the focus");
    }
    return parlen::platform::clipboard::create_gtk_clipboard();
  };
  desktop.create_input_backend = [session] { return parlen::desktop_input_backend(session); };
  desktop.create_secure_input_probe =
      [session]() -> std::shared_ptr<parlen::platform::secure_input::SecureInputProbe> {
    if (session.on_wayland()) return std::make_shared<parlen::platform::secure_input::NotApplicableProbe>();
    return std::make_shared<parlen::platform::secure_input::X11DeliveryProbe>();
  };
  desktop.create_permissions = [session] {
    if (session.on_wayland()) return parlen::typing_tool_permissions();
    return parlen::platform::permissions::create_x11_permissions();
  };
  desktop.assets = parlen::embedded_assets();
  return desktop;
}

}  // namespace

extern "C" [[noreturn]] void parlen_run_program(int argc, char** argv) {
  parlen::prepare_process();
  // The launcher parsed the same arguments and handled help and errors; parsing is pure.
  auto outcome = parlen::parse_cli_args(argc, argv);
  if (auto* help = std::get_if<parlen::CliHelp>(&outcome)) {
    std::fputs(help->text.c_str(), stdout);
    std::fflush(stdout);
    std::exit(parlen::kCliHelpExitStatus);
  }
  if (auto* error = std::get_if<parlen::CliError>(&outcome)) {
    std::fputs(error->text.c_str(), stderr);
    std::exit(parlen::kCliErrorExitStatus);
  }
  parlen::run_application(std::get<parlen::CliArgs>(std::move(outcome)), linux_desktop(argc, argv));
}
