#pragma once
// What the desktop application needs of the platform, handed in by the executable (the one
// place that picks the Linux implementations) so the application code names interfaces only.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"
#include "platform/autostart/autostart.h"
#include "platform/clipboard/clipboard.h"
#include "platform/folder_watch/folder_watch.h"
#include "platform/input/input_simulator.h"
#include "platform/keys/global_shortcuts.h"
#include "platform/keys/keyboard_hook.h"
#include "platform/keys/shortcut_portal.h"
#include "platform/notifications/notifier.h"
#include "platform/opener/opener.h"
#include "platform/permissions/permissions.h"
#include "platform/secure_input/secure_input_probe.h"
#include "platform/session/desktop_session.h"
#include "platform/shell/shell.h"
#include "platform/single_instance/single_instance.h"
#include "platform/tray/tray.h"
#include "src/lib/assets/asset_server.h"

namespace parlen {

struct DesktopPlatform {
  std::vector<std::string> arguments;  // the process's own, program path first
  // Found once before anything connects to the desktop; every service below is made for it.
  platform::session::DesktopSession session;
  std::function<Result<platform::single_instance::ClaimOutcome>(
      const std::string& app_id, const std::vector<std::string>& arguments,
      platform::single_instance::SecondStartHandler handler)>
      claim_instance;
  std::function<Result<std::unique_ptr<platform::shell::Shell>>()> create_shell;
  std::function<std::unique_ptr<platform::opener::Opener>()> create_opener;
  // Watches the models folder for files added or taken away. Unset: no watching.
  platform::folder_watch::WatchFolder watch_folder;
  std::function<std::unique_ptr<platform::tray::TrayHost>()> create_tray_host;
  // Desktop notifications, for failures while the main window is not on screen. Unset: none.
  std::function<std::shared_ptr<platform::notifications::Notifier>(const std::string& icon)> create_notifier;
  std::function<Result<std::unique_ptr<platform::autostart::Autostart>>()> create_autostart;
  std::function<Result<std::shared_ptr<platform::audio::AudioHost>>()> connect_audio;
  // The keyboard integration's services. The shortcut service and the clipboard need the
  // toolkit, so they are made only once the shell exists.
  std::function<platform::keys::KeyboardHook()> create_keyboard_hook;
  std::function<std::shared_ptr<platform::keys::GlobalShortcutService>()> create_shortcut_service;
  // A Wayland session's global shortcuts come from the desktop portal, when its desktop offers
  // them; X key grabs would reach X11 windows only. Unset: an X11 session.
  std::function<bool()> wayland_session;
  std::function<Result<std::shared_ptr<platform::keys::ShortcutPortal>>()> connect_shortcut_portal;
  std::function<std::shared_ptr<platform::clipboard::Clipboard>()> create_clipboard;
  std::function<platform::input::InputBackend()> create_input_backend;
  std::function<std::shared_ptr<platform::secure_input::SecureInputProbe>()> create_secure_input_probe;
  std::function<std::shared_ptr<platform::permissions::Permissions>()> create_permissions;
  std::span<const EmbeddedAsset> assets;  // the built front-end
};

}  // namespace parlen
