/*
 * Turns dictation state, untold failures and settings into a tray icon and menu, and turns
 * activated menu entries into application actions. Changes go through request_sync, which records
 * them, builds a snapshot and queues apply_tray_snapshot on the main thread; that function
 * compares the snapshot with what the platform last accepted and sends the difference.
 * TraySyncState carries the data between the two, and its mutex is released during settings reads,
 * image decoding and platform calls. create_tray_icon must have registered both TraySyncState and
 * TrayIconHandle before a request can reach the platform.
 */
#include "src/tray/tray.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/tray/tray.h"
#include "src/cli/cli_args.h"
#include "src/commands/models/model_commands.h"
#include "src/lib/env_switches.h"
#include "src/managers/history/history_manager.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/settings_store.h"
#include "src/tray/tray_menu.h"
#include "src/updater/update_source.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

using platform::tray::TrayImage;

constexpr const char* kTarget = "parlen_app_lib::tray";
constexpr const char* kAppTarget = "parlen_app_lib";

// Everything one apply shows, gathered beforehand so that the main thread need not read settings
// or ask the managers.
struct TraySnapshot {
  std::string icon_path;
  TrayMenuContent menu;
};

// The tray's bookkeeping; `mutex` guards every field.
struct TraySyncState {
  std::mutex mutex;
  std::optional<TraySnapshot> desired;
  // Number of the request that produced `desired`. It never goes down, which is how a slow older
  // request learns that it was overtaken.
  uint64_t desired_request = 0;
  // The last number handed out: request_sync increments before reading, so the first request is
  // number 1.
  uint64_t next_request = 0;
  TrayIconState tray_state = TrayIconState::Idle;
  std::string untold_failure;
  // True from the moment an apply is queued until it starts, so a burst of requests shares one
  // main-thread task.
  bool apply_pending = false;
  // What the platform last accepted, for the menu and the icon below. Both are empty until a first
  // success.
  std::optional<TrayMenuContent> applied_menu;
  std::optional<std::string> applied_icon;
  // Decoded images by resource path. Entries are never removed, but tray_icon_path yields only
  // four paths.
  std::map<std::string, TrayImage> icon_cache;
};

// The platform icon, owned here and used on the main thread only.
struct TrayIconHandle {
  std::unique_ptr<platform::tray::TrayIcon> icon;
  TrayActions actions;
};

// Takes state and failure as arguments because the caller copied them under the sync mutex, which
// is not held here. A manager or probe that is not registered leaves its fields at their defaults:
// no warning, no loaded model, no models listed.
TraySnapshot build_tray_snapshot(AppHandle& app, TrayIconState state, std::string untold_failure) {
  const AppSettings settings = load_stored_settings(app);
  TraySnapshot snapshot;
  snapshot.menu.busy = state != TrayIconState::Idle;
  snapshot.menu.untold_failure = std::move(untold_failure);
  snapshot.menu.recording = state == TrayIconState::Recording;
  snapshot.menu.selected_model = settings.selected_model;
  snapshot.menu.app_language = settings.app_language;
  snapshot.menu.update_checks_enabled = settings.update_checks_enabled;
  if (auto probe = app.try_state<TraySecureInputProbe>(); probe && probe->warning)
    snapshot.menu.secure_input_warning = probe->warning();
  // handle_tray_menu_event tests the same condition before unloading; keep the two alike, or an
  // enabled entry could answer that no model is loaded.
  if (auto transcription = app.try_state<TranscriptionManager>())
    snapshot.menu.model_loaded = transcription->has_engine() || transcription->engine_holder_token() != 0;
  if (auto models = app.try_state<ModelManager>()) {
    for (const auto& model : models->get_available_models())
      if (model.is_downloaded) snapshot.menu.models.emplace_back(model.id, model.name);
    // Orders by display name, byte by byte, so "Zeta" comes before "alpha"; equal names keep the
    // manager's order. The order also counts when apply_tray_snapshot compares menus.
    std::stable_sort(snapshot.menu.models.begin(), snapshot.menu.models.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
  }
  snapshot.icon_path =
      tray_icon_path(state, snapshot.menu.secure_input_warning || !snapshot.menu.untold_failure.empty());
  return snapshot;
}

// Runs on the main thread, so two applies never overlap and the applied_* fields cannot change
// while the mutex is released in the middle.
void apply_tray_snapshot(AppHandle& app) {
  const auto started = std::chrono::steady_clock::now();
  auto sync = app.try_state<TraySyncState>();
  auto handle = app.try_state<TrayIconHandle>();
  if (!sync || !handle) return;
  std::unique_lock lock(sync->mutex);
  // Cleared under the same lock that copies `desired`: a request arriving later queues a new
  // apply, and one that arrived earlier is already in the copy.
  sync->apply_pending = false;
  if (!sync->desired) return;
  const TraySnapshot snapshot = *sync->desired;
  // An empty optional differs from every value, so the first apply sends both icon and menu.
  const bool icon_changed = sync->applied_icon != snapshot.icon_path;
  const bool menu_changed = sync->applied_menu != snapshot.menu;
  if (!icon_changed && !menu_changed) {
    LOG_TRACE(kTarget, "tray apply: nothing changed");
    return;
  }
  std::optional<TrayImage> image;
  if (auto it = sync->icon_cache.find(snapshot.icon_path); it != sync->icon_cache.end()) image = it->second;
  lock.unlock();

  bool icon_applied = false, menu_applied = false;
  if (icon_changed) {
    // Happens when request_sync could not decode the file. applied_icon then keeps its old value,
    // so the next request tries the icon again.
    if (!image) {
      LOG_ERROR(kTarget, "Tray icon '{}' is not loaded", snapshot.icon_path);
    } else if (auto set = handle->icon->set_image(*image); !set) {
      LOG_ERROR(kTarget, "Failed to update tray icon '{}': {}", snapshot.icon_path, set.error());
    } else {
      icon_applied = true;
    }
  }
  if (menu_changed) {
    // A build with no update endpoint has nothing to check, as one whose checks are locked.
    const TrayMenu menu =
        build_tray_menu(snapshot.menu, updater_disabled_by_env() || !updater::kHasUpdateEndpoint);
    if (auto set = handle->icon->set_menu(menu.entries); !set) {
      LOG_ERROR(kTarget, "Failed to set tray menu: {}", set.error());
    } else {
      menu_applied = true;
      if (auto tooltip = handle->icon->set_tooltip(menu.tooltip); !tooltip)
        LOG_ERROR(kTarget, "Failed to set tray tooltip: {}", tooltip.error());
    }
  }
  lock.lock();
  // Only accepted parts are recorded; a refused icon or menu still counts as changed at the next
  // apply.
  if (icon_applied) sync->applied_icon = snapshot.icon_path;
  if (menu_applied) sync->applied_menu = snapshot.menu;
  lock.unlock();
  LOG_DEBUG(
      kTarget, "tray apply: icon={} menu={} busy={} took={}", icon_changed ? snapshot.icon_path : "unchanged",
      menu_changed ? "rebuilt" : "unchanged", snapshot.menu.busy,
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
}

// An absent new_state or new_failure keeps the stored value; an empty string as new_failure clears
// the failure. Takes the mutex itself, so callers must not hold it.
void request_sync(AppHandle& app, std::optional<TrayIconState> new_state,
                  std::optional<std::string> new_failure = std::nullopt) {
  auto sync = app.try_state<TraySyncState>();
  if (!sync) return;
  uint64_t number = 0;
  TrayIconState state;
  std::string failure;
  {
    // Change, number and copies are taken in one locked step, so a higher number always carries
    // the newer state.
    std::lock_guard lock(sync->mutex);
    if (new_state) sync->tray_state = *new_state;
    if (new_failure) sync->untold_failure = std::move(*new_failure);
    number = ++sync->next_request;
    state = sync->tray_state;
    failure = sync->untold_failure;
  }
  auto host = app.try_state<platform::tray::TrayHost>();
  // The change is already stored at this point, so a later request shows it once the icon exists.
  if (!app.try_state<TrayIconHandle>() || !host) return;
  TraySnapshot snapshot = build_tray_snapshot(app, state, std::move(failure));
  bool cached = false;
  {
    std::lock_guard lock(sync->mutex);
    cached = sync->icon_cache.contains(snapshot.icon_path);
  }
  std::optional<TrayImage> decoded;
  if (!cached) {
    auto image = host->decode_image(app.resolve_resource(snapshot.icon_path).string());
    if (image) {
      decoded = *image;
    } else {
      LOG_ERROR(kTarget, "Failed to load tray icon '{}': {}", snapshot.icon_path, image.error());
    }
  }
  bool dispatch = false;
  {
    std::lock_guard lock(sync->mutex);
    // Two threads may have decoded the same file at once; emplace keeps the first image and
    // ignores the second.
    if (decoded) sync->icon_cache.emplace(snapshot.icon_path, *decoded);
    // If requests 4 and 5 build side by side and 5 gets here first, desired_request is 5 and
    // request 4 is dropped, as its snapshot may be older.
    if (number < sync->desired_request) {
      LOG_TRACE(kTarget, "tray sync: request {} superseded by {}", number, sync->desired_request);
      return;
    }
    sync->desired = std::move(snapshot);
    sync->desired_request = number;
    // With an apply still waiting, replacing `desired` is enough, because that apply reads it when
    // it starts.
    dispatch = !sync->apply_pending;
    sync->apply_pending = true;
  }
  if (!dispatch) {
    LOG_TRACE(kTarget, "tray sync: apply already pending");
    return;
  }
  app.run_on_main_thread([&app] { apply_tray_snapshot(app); });
}

void switch_model_from_tray(AppHandle& app, const std::string& model_id) {
  auto models = app.try_state<ModelManager>();
  auto transcription = app.try_state<TranscriptionPort>();
  Status switched = models && transcription ? set_active_model(app, *models, *transcription, model_id)
                                            : Status(make_error("the model managers are not running"));
  if (!switched) {
    LOG_ERROR(kAppTarget, "Failed to switch model via tray: {}", switched.error());
  } else {
    LOG_INFO(kAppTarget, "Model switched to {} via tray.", model_id);
  }
  // Refreshes after a failure too, so the menu is compared again with the settings as they now
  // stand.
  refresh_tray(app);
}

void copy_last_transcript(AppHandle& app, const TrayActions& actions) {
  auto history = app.try_state<history::HistoryManager>();
  if (!history) return;
  auto latest = history->get_latest_completed_entry();
  if (!latest) {
    LOG_ERROR(kTarget, "Failed to fetch last completed transcription entry: {}", latest.error());
    return;
  }
  // Success with no entry means an empty history, which is a warning here and not an error.
  if (!*latest) {
    LOG_WARN(kTarget, "No completed transcription history entries available for tray copy.");
    return;
  }
  const history::HistoryEntry& entry = **latest;
  // Prefers the post-processed text when there is one. The reference points into `latest`, which
  // must live until the copy is done.
  const std::string& text = entry.post_processed_text ? *entry.post_processed_text : entry.transcription_text;
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
    LOG_WARN(kTarget, "Last completed transcription is empty; skipping tray copy.");
    return;
  }
  Status copied =
      actions.copy_text ? actions.copy_text(text) : Status(make_error("no clipboard in this run"));
  if (copied) {
    LOG_INFO(kTarget, "Copied last transcript to clipboard via tray.");
  } else {
    LOG_ERROR(kTarget, "Failed to copy last transcript to clipboard: {}", copied.error());
  }
}

}  // namespace

// The icon's callback holds `app` by reference, so the AppHandle must outlive the icon.
Status create_tray_icon(AppHandle& app, TrayActions actions) {
  auto host = app.try_state<platform::tray::TrayHost>();
  if (!host) return make_error("no tray in this run");
  if (!app.try_state<TraySyncState>()) app.manage(std::make_shared<TraySyncState>());
  auto sync = app.try_state<TraySyncState>();
  const std::string path = tray_icon_path(TrayIconState::Idle, false);
  auto image = host->decode_image(app.resolve_resource(path).string());
  if (!image) return make_error(fmt::format("Failed to load tray icon '{}': {}", path, image.error()));
  auto icon = host->create_icon(*image, kTrayTooltip,
                                [&app](std::string_view id) { handle_tray_menu_event(app, id); });
  if (!icon) return std::move(icon).take_error();
  if (!app.try_state<TrayIconHandle>())
    app.manage(std::make_shared<TrayIconHandle>(TrayIconHandle{std::move(*icon), std::move(actions)}));
  return {};
}

void set_tray_state(AppHandle& app, TrayIconState state) {
  request_sync(app, state);
}

void refresh_tray(AppHandle& app) {
  request_sync(app, std::nullopt);
}

void mark_tray_failure(AppHandle& app, std::string failure) {
  request_sync(app, std::nullopt, std::move(failure));
}

void clear_tray_failure(AppHandle& app) {
  auto sync = app.try_state<TraySyncState>();
  if (!sync) return;
  {
    std::lock_guard lock(sync->mutex);
    // Avoids a rebuild when there is nothing to clear. The lock ends with this block because
    // request_sync locks the same mutex, which is not recursive.
    if (sync->untold_failure.empty()) return;
  }
  request_sync(app, std::nullopt, std::string());
}

void set_tray_visibility(AppHandle& app, bool visible) {
  app.run_on_main_thread([&app, visible] {
    auto handle = app.try_state<TrayIconHandle>();
    if (!handle) return;
    if (auto set = handle->icon->set_visible(visible); !set) {
      LOG_ERROR(kTarget, "Failed to set tray visibility: {}", set.error());
    } else {
      LOG_INFO(kTarget, "Tray visibility set to: {}", visible);
    }
  });
}

void recreate_tray_icon(AppHandle& app) {
  if (auto cli = app.try_state<CliArgs>(); cli && cli->no_tray) return;
  if (!load_stored_settings(app).show_tray_icon) return;
  app.run_on_main_thread([&app] {
    auto handle = app.try_state<TrayIconHandle>();
    if (!handle) return;
    LOG_INFO(kTarget, "Recreating tray icon on relaunch");
    // Hides, then shows, the existing icon; the handle and its menu state stay as they are.
    for (bool visible : {false, true}) {
      if (auto set = handle->icon->set_visible(visible); !set) {
        LOG_ERROR(kTarget, "Failed to recreate tray icon: {}", set.error());
        return;
      }
    }
  });
}

void handle_tray_menu_event(AppHandle& app, std::string_view id) {
  auto handle = app.try_state<TrayIconHandle>();
  if (!handle) return;
  const TrayActions& actions = handle->actions;
  // An action the application did not supply is an empty function, and calling that would throw.
  auto run = [](const std::function<void()>& action) {
    if (action) action();
  };
  if (id == "settings" || id == "secure_input_warning") {
    run(actions.show_main_window);
  } else if (id == "quit") {
    run(actions.quit);
  } else if (id == "cancel") {
    run(actions.cancel_operation);
  } else if (id == "unload_model") {
    auto transcription = app.try_state<TranscriptionManager>();
    if (!transcription || !(transcription->has_engine() || transcription->engine_holder_token() != 0)) {
      LOG_WARN(kAppTarget, "No model is currently loaded.");
      return;
    }
    transcription->unload_model();
    LOG_INFO(kAppTarget, "Model unloaded via tray.");
  } else if (id == "check_updates") {
    const AppSettings settings = load_stored_settings(app);
    // Checked again on activation, since the settings may have changed after the menu was built.
    if (!settings.update_checks_enabled || updater_disabled_by_env()) return;
    run(actions.show_main_window);
    (void)app.emit("check-for-updates");
  } else if (id == "copy_last_transcript") {
    copy_last_transcript(app, actions);
  } else if (id.size() >= 13 && id.starts_with("model_select:")) {
    // The prefix is 13 characters long, so "model_select:abc" gives "abc".
    const std::string model_id(id.substr(13));
    if (load_stored_settings(app).selected_model == model_id) return;
    // Copies model_id into the task, because the local string is gone once this handler returns.
    app.spawn_detached([&app, model_id] { switch_model_from_tray(app, model_id); });
  }
}

Status find_tray_host(AppHandle& app) {
  auto host = app.try_state<platform::tray::TrayHost>();
  if (!host) return make_error("no tray in this run");
  return host->find_host();
}

}  // namespace parlen
