#include "src/lib/desktop/desktop_application.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "src/actions/action_map.h"
#include "src/autostart/autostart.h"
#include "src/clipboard/clipboard_snapshot.h"
#include "src/lib/assets/asset_server.h"
#include "src/lib/commands/app_command_set.h"
#include "src/lib/context/permissions.h"
#include "src/lib/desktop/cancel_operation.h"
#include "src/lib/desktop/main_window.h"
#include "src/lib/desktop/remote_control.h"
#include "src/lib/exit.h"
#include "src/lib/log_settings.h"
#include "src/lib/logging_setup.h"
#include "src/lib/run_application.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/managers/history/history_manager.h"
#include "src/managers/model/folder_rescans.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/model/transcription_port.h"
#include "src/managers/transcription/accelerators.h"
#include "src/managers/transcription/backend_init.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/notifications/background_notices.h"
#include "src/overlay/overlay.h"
#include "src/portable/app_dirs.h"
#include "src/secure_input/monitor.h"
#include "src/secure_input/secure_input_state.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/initialize.h"
#include "src/shortcut/keyboard_setup.h"
#include "src/shortcut/shortcut_dispatch.h"
#include "src/signal_handle/signal_watch.h"
#include "src/transcription_coordinator/transcription_coordinator.h"
#include "src/tray/tray.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib";
constexpr const char* kSignalTarget = "parlen_app_lib::signal_handle";

[[noreturn]] void fail_start(std::string_view what, std::string_view why) {
  LOG_ERROR(kTarget, "{}: {}", what, why);
  exit_fatal(what, why);
}

// For a failure a user started from a menu must see: standard error reaches no one there.
[[noreturn]] void fail_start_with_dialog(DesktopAppHandle& app, std::string_view what, std::string_view why) {
  LOG_ERROR(kTarget, "{}: {}", what, why);
  platform::shell::AskOptions message;
  message.title = "Parlen cannot start";
  message.message = fmt::format("{}: {}", what, why);
  message.kind = platform::shell::DialogKind::Error;
  app.shell().tell(message);
  exit_fatal(what, why);
}

// A detached helper thread; a thread that cannot start ends the process.
template <class Body>
void start_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    fail_start("Failed to start a thread", error.what());
  }
}

// Whether the setup left the main window hidden at start.
struct StartedHidden {
  bool hidden = false;
};

// Where a restart requested by a page starts the program again, once the loop has ended.
struct RestartRequest {
  std::atomic<bool> requested{false};
};

// The session's way to system-wide shortcuts, decided once at start and logged.
void manage_shortcut_provider(DesktopAppHandle& app, const DesktopPlatform& platform) {
  using platform::keys::ShortcutProvider;
  auto support = std::make_shared<platform::keys::ShortcutSupport>();
  if (!platform.wayland_session || !platform.wayland_session()) {
    app.manage(platform.create_shortcut_service());
  } else if (auto portal = platform.connect_shortcut_portal
                               ? platform.connect_shortcut_portal()
                               : Result<std::shared_ptr<platform::keys::ShortcutPortal>>(
                                     make_error("no portal client in this build"));
             portal) {
    LOG_INFO(kTarget, "Wayland session: global shortcuts through the desktop portal");
    app.manage(*portal);
    support->provider = ShortcutProvider::Portal;
  } else {
    LOG_WARN(kTarget, "Wayland session without global shortcuts: {}", portal.error());
    support->provider = ShortcutProvider::None;
  }
  app.manage(support);
}

}  // namespace

bool starts_hidden(const AppSettings& settings, const CliArgs& args) {
  return settings.show_tray_icon && !args.no_tray && (settings.start_hidden || args.start_hidden);
}

void initialize_core(const std::shared_ptr<DesktopAppHandle>& handle) {
  DesktopAppHandle& app = *handle;
  auto models = ModelManager::create(app);
  if (!models) fail_start("Failed to initialize model manager", models.error());
  auto transcription = TranscriptionManager::create(app, *models);
  // The manager goes on working without its watcher, so this may run before the coordinator
  // has finished.
  add_exit_step([weak = std::weak_ptr<TranscriptionManager>(transcription)] {
    if (auto manager = weak.lock()) manager->stop_idle_watcher();
  });
  // The live preview's chunk slot, shared by the recorder and the transcription side.
  std::shared_ptr<StreamSenderSlot> slot = transcription->stream_slot();
  auto audio = AudioRecordingManager::create(app, slot);
  if (!audio) fail_start("Failed to initialize recording manager", audio.error());
  auto history = history::HistoryManager::create(app);
  if (!history) fail_start_with_dialog(app, "Failed to initialize history manager", history.error());
  if (const auto& aside = (*history)->set_aside_database()) {
    app.emit_once_heard(
        kStartNoticeEvent,
        {{"kind", "history_reset"},
         {"detail", fmt::format("The history database could not be read ({}). It was kept as {} "
                                "and a new one was started; your recordings are still on disk.",
                                aside->problem, aside->kept_as.string())}});
  }
  init_speech_library_backends();
  // The GPU list is enumerated once per process; doing it now keeps the Advanced page's first
  // request from waiting for the device probes.
  start_detached([] { (void)list_available_accelerators(); });

  app.manage(*audio);
  app.manage(*models);
  if (auto watch = app.try_state<platform::folder_watch::WatchFolder>(); watch && *watch) {
    auto rescans = std::make_shared<FolderRescans>(app, *models);
    auto watching = (*watch)((*models)->models_dir(), [rescans] { rescans->changed(); });
    if (watching) {
      app.manage(std::shared_ptr<platform::folder_watch::FolderWatch>(std::move(*watching)));
    } else {
      LOG_WARN(kTarget, "The models folder is not watched: {}", watching.error());
    }
  }
  app.manage(transcription);
  app.manage(std::shared_ptr<TranscriptionPort>(transcription));
  app.manage(*history);
  app.manage(slot);

  // The keyboard integration wants the recorder (to drop the cancel binding when a recording
  // ends), so it comes after it; the stored bindings are then live from the start.
  std::weak_ptr<DesktopAppHandle> weak = handle;
  app.manage(std::make_shared<TrayRefresh>(TrayRefresh{[weak] {
    if (auto live = weak.lock()) refresh_tray(*live);
  }}));
  app.manage(std::make_shared<TraySecureInputProbe>(TraySecureInputProbe{[weak] {
    auto live = weak.lock();
    return live && secure_input_tray_warning(*live);
  }}));
  setup_keyboard_integration(app);
  initialize_shortcuts(app);

  auto signals = SignalWatch::create();
  if (!signals) fail_start("failed to register transcription signal handlers", signals.error());
  LOG_DEBUG(kSignalTarget, "Signal handlers registered (SIGUSR1, SIGUSR2)");
  std::shared_ptr<SignalWatch> watch = std::move(*signals);
  start_detached([handle, watch] { signal_loop(handle, watch); });

  TrayActions actions;
  actions.show_main_window = [weak] {
    if (auto live = weak.lock()) show_main_window(*live);
  };
  actions.cancel_operation = [weak] {
    if (auto live = weak.lock()) cancel_current_operation(*live);
  };
  actions.quit = [weak] {
    if (auto live = weak.lock()) request_quit(*live, "the tray menu");
  };
  actions.copy_text = [weak](std::string_view text) -> Status {
    auto live = weak.lock();
    if (!live) return make_error("the application has ended");
    return live->shell().set_clipboard_text(text);
  };
  if (auto tray = create_tray_icon(app, std::move(actions)); !tray)
    fail_start("Failed to create the tray icon", tray.error());
  refresh_tray(app);
  const AppSettings settings = load_stored_settings(app);
  if (!settings.show_tray_icon) set_tray_visibility(app, false);
  app.listen_native("model-state-changed", [weak](const EventPayload&) {
    if (auto live = weak.lock()) refresh_tray(*live);
  });
  apply_autostart_setting(app, settings.autostart_enabled);
  // The overlay goes to the monitor under the pointer, which the shell reads.
  app.manage(
      std::make_shared<PointerSource>(PointerSource{[weak]() -> std::optional<platform::shell::Position> {
        auto live = weak.lock();
        if (!live) return std::nullopt;
        return live->shell().cursor_position();
      }}));
  create_recording_overlay(app);
}

Status setup_application(const std::shared_ptr<DesktopAppHandle>& handle, const CliArgs& args) {
  DesktopAppHandle& app = *handle;
  if (auto built = build_main_window(app); !built) return built;
  AppSettings settings = load_stored_settings(app);
  apply_window_theme(app, settings.theme);
  apply_log_settings(settings, args.debug);

  auto channel = std::make_shared<CoordinatorChannel>();
  auto coordinator_thread = std::make_shared<std::thread>();
  try {
    *coordinator_thread = std::thread([handle, channel] {
      coordinator_loop(handle, channel,
                       CoordinatorHooks{action_for, [weak = std::weak_ptr<DesktopAppHandle>(handle)] {
                                          auto live = weak.lock();
                                          auto audio =
                                              live ? live->try_state<AudioRecordingManager>() : nullptr;
                                          return audio && audio->is_recording();
                                        }});
    });
  } catch (const std::system_error& error) {
    fail_start("Failed to start a thread", error.what());
  }
  // On the way out the coordinator finishes what it was given, then ends and is joined.
  add_exit_step([channel, coordinator_thread] {
    channel->close();
    if (coordinator_thread->joinable()) coordinator_thread->join();
  });
  auto coordinator = std::make_shared<TranscriptionCoordinator>(channel);
  app.manage(coordinator);
  app.manage(std::make_shared<ShortcutDispatch>(ShortcutDispatch{
      [coordinator](CoordinatorInput input) {
        if (!coordinator->send(std::move(input)))
          LOG_WARN("parlen_app_lib::transcription_coordinator", "Transcription coordinator channel closed");
      },
      action_for}));

  initialize_core(handle);
  // Exit steps run latest first: the secure-input monitor, the idle watcher, then the
  // coordinator, so no thread is left working while std::exit destroys what it uses.
  add_exit_step([weak = std::weak_ptr<DesktopAppHandle>(handle)] {
    if (auto live = weak.lock()) stop_secure_input_monitor(*live);
  });

  OVERLAY_EVENTS_ENABLED = settings.overlay_style != OverlayStyle::None;
  if (args.no_tray) set_tray_visibility(app, false);
  bool hidden = starts_hidden(settings, args);
  if (hidden) {
    // A hidden window with no tray to bring it back would leave an invisible process.
    if (auto host = find_tray_host(app); !host) {
      LOG_INFO(kTarget,
               "Starting with the main window shown although start hidden is asked for: no tray host ({})",
               host.error());
      hidden = false;
    }
  }
  app.manage(std::make_shared<StartedHidden>(StartedHidden{hidden}));
  if (!hidden) show_main_window(app);
  return {};
}

int run_desktop_application(const CliArgs& args, DesktopPlatform platform) {
  // Before any thread exists, so that every thread inherits the mask and only the signal
  // thread ever sees the two signals.
  block_remote_signals();

  // The handle the second start talks to exists only once the shell does; until then its
  // requests wait here and are replayed in order.
  std::shared_ptr<DesktopAppHandle> app;
  std::mutex early_mutex;
  std::vector<std::vector<std::string>> early_starts;
  auto on_second_start = [&app, &early_mutex, &early_starts](const std::vector<std::string>& arguments,
                                                             const std::string& cwd) {
    std::shared_ptr<DesktopAppHandle> ready;
    {
      std::lock_guard lock(early_mutex);
      ready = app;
      if (!ready) {
        early_starts.push_back(arguments);
        return;
      }
    }
    handle_second_instance(*ready, arguments, cwd);
  };
  auto claim = platform.claim_instance(std::string(kAppIdentifier), platform.arguments, on_second_start);
  if (!claim) fail_start("Failed to check for a running instance", claim.error());
  if (!claim->claim) return claim->forwarded_exit_status;

  // The settings are read (and repaired) only now that this start is known to be the first.
  // The reader lives as long as the application: the settings file it opened, with the API
  // keys this run holds, stays the one every later reader gets.
  ProcessAppHandle settings_reader;
  prepare_app_state(settings_reader, args);
  apply_start_up_settings(settings_reader, args);

  // WebKit's JavaScript engine suspends threads with SIGUSR1 unless told otherwise; that
  // signal belongs to the remote control here.
  setenv("JSC_SIGNAL_FOR_GC", std::to_string(SIGRTMIN + 8).c_str(), 0);

  LOG_INFO(kTarget, "Desktop session: {}", platform::session::describe_session(platform.session));
  auto shell = platform.create_shell();
  if (!shell) fail_start("Failed to build the application", shell.error());
  std::shared_ptr<platform::shell::Shell> shared_shell = std::move(*shell);
  {
    std::lock_guard lock(early_mutex);
    app = std::make_shared<DesktopAppHandle>(shared_shell);
  }
  app->manage(shared_shell);
  shared_shell->set_application_icon(app->resolve_resource("resources/icons").string(), "parlen");
  app->manage(std::make_shared<platform::session::DesktopSession>(platform.session));
  prepare_app_state(*app, args);
  connect_log_forwarding(app);
  // The Post Process section shows which keys the keyring did not take; it asks again when told.
  set_api_key_storage_listener([weak = std::weak_ptr<DesktopAppHandle>(app)] {
    if (auto live = weak.lock()) (void)live->emit("api-key-storage-changed", nullptr);
  });
  app->manage(std::shared_ptr<platform::opener::Opener>(platform.create_opener()));
  if (platform.watch_folder)
    app->manage(std::make_shared<platform::folder_watch::WatchFolder>(platform.watch_folder));
  app->manage(std::shared_ptr<platform::tray::TrayHost>(platform.create_tray_host()));
  if (platform.create_notifier) {
    std::weak_ptr<DesktopAppHandle> shown = app;
    install_background_notices(
        *app,
        platform.create_notifier(
            app->resolve_resource("resources/icons/hicolor/256x256/apps/parlen.png").string()),
        [shown] {
          auto live = shown.lock();
          return live && main_window_on_screen(*live);
        },
        [shown](const std::string& title) {
          auto live = shown.lock();
          if (!live) return;
          show_main_window(*live);
          // A window shown on another workspace or behind others may go unseen: the tray
          // keeps telling until the window takes the focus.
          mark_tray_failure(*live, title);
        });
  }
  if (auto autostart = platform.create_autostart()) {
    app->manage(std::shared_ptr<platform::autostart::Autostart>(std::move(*autostart)));
  } else {
    LOG_WARN(kTarget, "No autostart in this run: {}", autostart.error());
  }
  if (auto audio = platform.connect_audio()) {
    app->manage(*audio);
    // A sound server that appears, restarts or goes away changes the device lists the pages
    // show; they ask again when told.
    std::weak_ptr<DesktopAppHandle> listener = app;
    auto subscription = (*audio)->subscribe_device_changes([listener] {
      if (auto live = listener.lock()) (void)live->emit("audio-devices-changed", nullptr);
    });
    if (subscription) {
      app->manage(std::shared_ptr<platform::audio::Subscription>(std::move(*subscription)));
    } else {
      LOG_WARN(kTarget, "No device-change notices in this run: {}", subscription.error());
    }
  } else {
    LOG_WARN(kTarget, "No sound server: {}", audio.error());
  }
  // Made after the shell, which has initialised GTK: the shortcut service grabs keys on GDK's
  // connection and the clipboard is GTK's.
  app->manage(std::make_shared<platform::keys::KeyboardHook>(platform.create_keyboard_hook()));
  manage_shortcut_provider(*app, platform);
  app->manage(platform.create_clipboard());
  app->manage(std::make_shared<platform::input::InputBackend>(platform.create_input_backend()));
  app->manage(platform.create_secure_input_probe());
  app->manage(platform.create_permissions());

  auto restart = std::make_shared<RestartRequest>();
  // Restarts run the file at the path this process started from: after an update has been
  // swapped in there, /proc/self/exe still names the old, replaced file.
  std::error_code no_path;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", no_path);
  PluginServices services;
  services.exit = [shared_shell](int code) { shared_shell->quit(code); };
  services.restart = [shared_shell, restart] {
    restart->requested = true;
    shared_shell->quit(0);
  };
  services.updater = UpdaterPlugin::for_this_build();
  auto bridge = std::make_shared<PageBridge>(app, build_app_dispatch(), resolve_permissions(), services);
  shared_shell->set_asset_source(
      [assets = platform.assets](std::string_view path) { return serve_asset(assets, path); });
  std::weak_ptr<DesktopAppHandle> weak = app;
  shared_shell->set_callbacks(platform::shell::ShellCallbacks{
      [bridge](const platform::shell::PageMessage& message) { bridge->on_page_message(message); },
      [weak](std::string_view label) {
        if (auto handle = weak.lock()) handle_close_requested(*handle, label);
      },
      [weak](std::string_view label) {
        if (auto handle = weak.lock()) handle->listeners().forget_window(label);
      },
      [](std::string_view label, bool dark) { handle_theme_changed(label, dark); },
      [weak](std::string_view) {
        if (auto handle = weak.lock()) request_quit(*handle, "the main window (Ctrl+Q)");
      },
      [weak](std::string_view label) {
        if (auto handle = weak.lock(); handle && label == kMainWindowLabel) clear_tray_failure(*handle);
      },
  });

  if (auto ready = setup_application(app, args); !ready)
    fail_start("Failed to build the application", ready.error());

  // Without a Dock on Linux, "accessory" is a main window kept out of the taskbar.
  if (auto hidden = app->try_state<StartedHidden>(); hidden && hidden->hidden) {
    LOG_INFO(kTarget, "Starting hidden with tray available: launching as Accessory (no Dock icon)");
    if (auto* main = shared_shell->window(kMainWindowLabel)) (void)main->set_skip_taskbar(true);
  }

  std::vector<std::vector<std::string>> waiting;
  {
    std::lock_guard lock(early_mutex);
    waiting.swap(early_starts);
  }
  for (const auto& arguments : waiting) handle_second_instance(*app, arguments, "");

  const int status = shared_shell->run();
  // What a paste restored to the clipboard is the user's: it must outlive the process.
  if (auto clipboard = clipboard_service(*app)) clipboard->hand_to_manager();
  if (auto transcription = app->try_state<TranscriptionManager>()) transcription->unload_model();
  if (restart->requested) {
    std::vector<char*> argv;
    for (auto& argument : platform.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    claim->claim.reset();  // the new process must be able to take the claim
    execv(executable.empty() ? "/proc/self/exe" : executable.c_str(), argv.data());
    LOG_ERROR(kTarget, "Failed to restart: {}", std::strerror(errno));
  }
  return status;
}

}  // namespace parlen
