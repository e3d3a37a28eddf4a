#include "src/lib/run_application.h"

#include <cstdio>
#include <cstdlib>

#include "src/lib/desktop/desktop_application.h"
#include "src/lib/desktop_secrets.h"
#include "src/lib/env_switches.h"
#include "src/lib/exit.h"
#include "src/lib/log_settings.h"
#include "src/lib/logging_setup.h"
#include "src/lib/process_app_handle.h"
#include "src/portable/app_dirs.h"
#include "src/portable/portable.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"
#include "src/utils/log_service.h"
#include "src/utils/private_folder.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib";

}  // namespace

void prepare_app_state(AppHandle& app, const CliArgs& args) {
  app.manage(std::make_shared<CliArgs>(args));
  // Before any settings load: API keys go to the Secret Service unless portable. The headless
  // commands use no key, so they never ask the Secret Service (which may not answer).
  if (args.is_headless()) {
    configure_settings_store(app, SettingsStoreOptions{.portable_mode = is_portable()});
  } else {
    configure_settings_store(app, desktop_settings_store_options(is_portable()));
  }
}

void apply_start_up_settings(AppHandle& app, const CliArgs& args) {
  const AppSettings settings = load_stored_settings(app);
  for (const auto& [provider, key] : settings.post_process_api_keys) log::register_secret(key);
  apply_log_settings(settings, args.debug);
}

void run_application(CliArgs args, DesktopPlatform desktop) {
  if (auto switched = apply_metal_residency_switch(); !switched)
    exit_fatal("Failed to prepare the environment", switched.error());

  // Everything below, the log folder included, must see portable mode's outcome.
  init_portable_mode();

  // Read before logging starts; a rejected value is reported once the outputs exist.
  auto console = log::ConsoleFilter::from_environment(std::getenv("PARLEN_LOG"));

  const bool headless = args.is_headless();

  // The data folder holds recordings, history, settings and the log: owner-only, made so
  // before logging creates anything inside it.
  if (auto data_dir = resolve_app_data_dir(); data_dir) (void)create_private_folder(*data_dir);

  auto log_dir = app_log_dir();
  if (!log_dir) exit_fatal("Failed to start logging", log_dir.error());
  // Headless results own standard output, so console log lines go to standard error there.
  if (auto started = start_logging(console.filter, headless ? stderr : stdout, *log_dir); !started)
    exit_fatal("Failed to start logging", started.error());
  if (console.warning) LOG_WARN(kTarget, "{}", *console.warning);
  LOG_DEBUG(kTarget, "Log folder: {}; portable mode: {}", log_dir->string(), is_portable() ? "on" : "off");

  if (!headless) exit_process(run_desktop_application(args, std::move(desktop)));

  std::shared_ptr<AppHandle> app = std::make_shared<ProcessAppHandle>();
  prepare_app_state(*app, args);
  exit_process(run_headless_application(app, args));
}

}  // namespace parlen
