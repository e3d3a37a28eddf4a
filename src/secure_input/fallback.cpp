#include "src/secure_input/fallback.h"

#include <algorithm>

#include "keyhook/hotkey.h"
#include "platform/keys/global_shortcuts.h"
#include "src/secure_input/secure_input_state.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/held_shortcuts.h"
#include "src/shortcut/initialize.h"
#include "src/shortcut/shell_service.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::secure_input::imp";

struct FallbackPlanEntry {
  std::string binding_id;
  ShortcutBinding shadow;  // current_binding holds the shadow's combination
  bool degraded = false;
};

struct Plan {
  std::vector<FallbackPlanEntry> entries;
  std::vector<std::string> uncovered;
  int immune = 0;
};

Plan build_plan(const AppSettings& settings, bool cancel_active) {
  Plan plan;
  for (const auto& [id, binding] : settings.bindings) {
    if (id == "cancel" && !cancel_active) continue;
    if (id == "transcribe_with_post_process" && !settings.post_process_enabled) continue;
    auto hotkey = keyhook::parse_hotkey(binding.current_binding);
    if (!hotkey) {
      LOG_WARN(kTarget, "SecureInput fallback: '{}' has unparseable binding '{}', skipping", id,
               binding.current_binding);
      plan.uncovered.push_back(id);
      continue;
    }
    if (!hotkey->key) {
      LOG_DEBUG(kTarget, "SecureInput fallback: '{}' ('{}') is modifier-only — immune, no shadow needed", id,
                binding.current_binding);
      ++plan.immune;
      continue;
    }
    if (keyhook::is_mouse_key(*hotkey->key)) {
      LOG_DEBUG(kTarget, "SecureInput fallback: '{}' ('{}') is mouse-based — immune, no shadow needed", id,
                binding.current_binding);
      ++plan.immune;
      continue;
    }
    if (hotkey->modifiers.contains(keyhook::FN)) {
      LOG_WARN(kTarget, "SecureInput fallback: '{}' ('{}') cannot be expressed via Carbon", id,
               binding.current_binding);
      plan.uncovered.push_back(id);
      continue;
    }
    keyhook::Hotkey widened = *hotkey;
    bool degraded = false;
    for (const keyhook::ModifierFamily& family : keyhook::kModifierFamilies) {
      bool left = hotkey->modifiers.contains(family.left);
      bool right = hotkey->modifiers.contains(family.right);
      if (left != right) degraded = true;
      if (left || right) widened.modifiers |= family.left | family.right;
    }
    ShortcutBinding shadow = binding;
    shadow.current_binding = keyhook::format_hotkey_string(widened);
    plan.entries.push_back({id, shadow, degraded});
  }
  return plan;
}

}  // namespace

void apply_secure_input_fallback(AppHandle& app) {
  auto state = app.try_state<SecureInputState>();
  if (!state) return;
  {
    std::lock_guard reconcile(state->reconcile_lock);
    SecureInputFallback old;
    {
      std::lock_guard lock(state->fallback_mutex);
      std::swap(old, state->fallback);
    }
    AppSettings settings = load_stored_settings(app);
    bool initialized = app.try_state<ShortcutsInitialized>() != nullptr;
    bool wanted = state->sustained.load() && initialized &&
                  active_keyboard_implementation(app, settings) == KeyboardImplementation::QuiroKeys;
    Plan plan = wanted ? build_plan(settings, state->cancel_binding_active.load()) : Plan{};

    auto planned = [&](const ShortcutBinding& shadow) {
      return std::any_of(plan.entries.begin(), plan.entries.end(), [&](const FallbackPlanEntry& entry) {
        return entry.binding_id == shadow.id && entry.shadow.current_binding == shadow.current_binding;
      });
    };
    std::vector<ShortcutBinding> kept, removed;
    for (const ShortcutBinding& shadow : old.shadows) (planned(shadow) ? kept : removed).push_back(shadow);
    if (!removed.empty())
      LOG_INFO(kTarget, "SecureInput fallback reconciling: removing {} Carbon shadow(s), keeping {}",
               removed.size(), kept.size());
    for (const ShortcutBinding& shadow : removed)
      if (Status gone = unregister_service_shortcut(app, shadow); !gone)
        LOG_WARN(kTarget, "SecureInput fallback: failed to unregister '{}': {}", shadow.id, gone.error());

    SecureInputFallback next;
    next.uncovered_bindings = plan.uncovered;
    // Shadows refused because another client holds their keys: the user must choose other
    // keys, which the page says in its own words; waiting for the keyboard would not help.
    std::map<std::string, std::string> held;
    for (const FallbackPlanEntry& entry : plan.entries) {
      bool still = std::any_of(kept.begin(), kept.end(), [&](const ShortcutBinding& shadow) {
        return shadow.id == entry.binding_id && shadow.current_binding == entry.shadow.current_binding;
      });
      if (still) {
        LOG_DEBUG(kTarget, "SecureInput fallback: '{}' still registered via Carbon as '{}', left untouched",
                  entry.binding_id, entry.shadow.current_binding);
      } else if (Status added = register_service_shortcut(app, entry.shadow); added) {
        LOG_INFO(kTarget, "SecureInput fallback: '{}' registered via Carbon as '{}'{}", entry.binding_id,
                 entry.shadow.current_binding, entry.degraded ? " (widened to either side)" : "");
      } else {
        LOG_WARN(kTarget, "SecureInput fallback: could not cover '{}' ('{}'): {}", entry.binding_id,
                 entry.shadow.current_binding, added.error());
        if (platform::keys::refused_as_held(added.error())) {
          held[entry.binding_id] = entry.shadow.current_binding;
        } else {
          next.uncovered_bindings.push_back(entry.binding_id);
        }
        continue;
      }
      next.shadows.push_back(entry.shadow);
      (entry.degraded ? next.degraded_bindings : next.covered_bindings).push_back(entry.binding_id);
    }

    if (wanted) {
      bool impact = !next.degraded_bindings.empty() || !next.uncovered_bindings.empty();
      LOG_INFO(
          kTarget,
          "SecureInput fallback active: {} covered, {} degraded, {} uncovered, {} immune (user impact: {})",
          next.covered_bindings.size(), next.degraded_bindings.size(), next.uncovered_bindings.size(),
          plan.immune, impact);
    } else if (state->sustained.load() && !initialized) {
      LOG_DEBUG(kTarget, "SecureInput fallback deferred until shortcuts are initialized");
    }
    // Under the own hook the shadows are the only registrations with the service, so this
    // run's refusals are the whole list; a run that wants no shadows clears it.
    if (active_keyboard_implementation(app, settings) == KeyboardImplementation::QuiroKeys)
      replace_held_shortcuts(app, std::move(held));
    std::lock_guard lock(state->fallback_mutex);
    state->fallback = std::move(next);
  }
  request_tray_refresh(app);
  emit_secure_input_changed(app);
}

void spawn_secure_input_fallback_refresh(AppHandle& app) {
  app.spawn_detached([&app] { apply_secure_input_fallback(app); });
}

}  // namespace parlen
