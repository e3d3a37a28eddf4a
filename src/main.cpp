#include <cstdio>
#include <type_traits>
#include <variant>

#include "platform/linux/audio/pulse_audio_host.h"
#include "platform/linux/autostart/xdg_autostart.h"
#include "platform/linux/clipboard/gtk_clipboard.h"
#include "platform/linux/input/xtest_input.h"
#include "platform/linux/keys/gdk_shortcut_service.h"
#include "platform/linux/keys/portal_shortcuts.h"
#include "platform/linux/keys/wayland_session.h"
#include "platform/linux/keys/x11_event_source.h"
#include "platform/linux/opener/gio_opener.h"
#include "platform/linux/permissions/x11_permissions.h"
#include "platform/linux/secure_input/x11_delivery_probe.h"
#include "platform/linux/shell/gtk_shell.h"
#include "platform/linux/single_instance/single_instance_linux.h"
#include "platform/linux/tray/appindicator_tray.h"
#include "src/cli/cli_args.h"
#include "src/lib/desktop/desktop_platform.h"
#include "src/lib/process_start.h"
#include "src/lib/run_application.h"
#include "src/portable/portable.h"

namespace {

// The desktop's Linux implementations: GTK and WebKitGTK, GIO, the session bus, PulseAudio,
// and X11 (RECORD for the own keyboard hook, passive grabs for the shell's shortcuts, XTest); in a
// Wayland session the desktop portal's global shortcuts.
parlen::DesktopPlatform linux_desktop(int argc, char** argv) {
  parlen::DesktopPlatform desktop;
  desktop.arguments.assign(argv, argv + argc);
  desktop.claim_instance = &parlen::platform::single_instance::claim_or_forward;
  desktop.create_shell = &parlen::platform::shell::create_gtk_shell;
  desktop.create_opener = &parlen::platform::opener::create_gio_opener;
  desktop.create_tray_host = &parlen::platform::tray::create_appindicator_tray_host;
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
  desktop.wayland_session = &parlen::platform::keys::wayland_session;
  desktop.connect_shortcut_portal = &parlen::platform::keys::connect_shortcut_portal;
  desktop.create_clipboard = [] { return parlen::platform::clipboard::create_gtk_clipboard(); };
  desktop.create_input_backend = &parlen::platform::input::xtest_input_backend;
  desktop.create_secure_input_probe =
      []() -> std::shared_ptr<parlen::platform::secure_input::SecureInputProbe> {
    return std::make_shared<parlen::platform::secure_input::X11DeliveryProbe>();
  };
  desktop.create_permissions = [] { return parlen::platform::permissions::create_x11_permissions(); };
  desktop.assets = parlen::embedded_assets();
  return desktop;
}

}  // namespace

int main(int argc, char** argv) {
  parlen::prepare_process();

  auto outcome = parlen::parse_cli_args(argc, argv);
  if (auto* help = std::get_if<parlen::CliHelp>(&outcome)) {
    std::fputs(help->text.c_str(), stdout);
    std::fflush(stdout);
    return parlen::kCliHelpExitStatus;
  }
  if (auto* error = std::get_if<parlen::CliError>(&outcome)) {
    std::fputs(error->text.c_str(), stderr);
    return parlen::kCliErrorExitStatus;
  }
  parlen::run_application(std::get<parlen::CliArgs>(std::move(outcome)), linux_desktop(argc, argv));
}
