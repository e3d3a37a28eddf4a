#include "src/settings/migrations.h"

#include <algorithm>

#include "src/settings/decode.h"
#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

using nlohmann::json;

constexpr const char* kTarget = "parlen_app_lib::settings";

bool has_key(const json& stored, const char* key) {
  return stored.is_object() && stored.contains(key);
}

// The stored schema version; anything but a non-negative integer counts as 0.
uint64_t stored_schema_version(const json& stored) {
  if (!stored.is_object()) return 0;
  auto it = stored.find("settings_schema_version");
  if (it == stored.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

// Version 0 kept the GPU as a position in the device list, 1 and up meaning a GPU.
bool stored_device_is_gpu_index(const json& stored) {
  if (!stored.is_object()) return false;
  auto it = stored.find("transcribe_gpu_device");
  if (it == stored.end()) return false;
  if (it->is_number_unsigned())
    return it->get<uint64_t>() >= 1 && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  if (it->is_number_integer()) return it->get<int64_t>() >= 1;
  return false;
}

// The API keys are salvaged entry by entry: one provider's malformed entry must not cost the
// user every other key. Entries that are not texts are dropped (their values never logged).
json salvage_api_keys(const json& member, std::vector<std::string>* reset_fields) {
  if (!member.is_object()) return member;
  json kept = json::object();
  for (const auto& [id, key] : member.items()) {
    if (key.is_string()) {
      kept[id] = key;
      continue;
    }
    LOG_WARN(kTarget, "Dropping the invalid API key entry '{}' of settings field 'post_process_api_keys'",
             id);
    if (reset_fields) reset_fields->push_back("post_process_api_keys." + id);
  }
  return kept;
}

}  // namespace

AppSettings salvage_settings(const json& stored, std::vector<std::string>* reset_fields) {
  if (!stored.is_object()) {
    LOG_WARN(kTarget, "Stored settings are not a JSON object; falling back to defaults");
    return build_default_settings();
  }
  json base = settings_to_json_value(build_default_settings());
  for (const auto& [key, member] : stored.items()) {
    std::optional<json> previous;
    if (auto it = base.find(key); it != base.end()) previous = *it;
    base[key] = key == "post_process_api_keys" ? salvage_api_keys(member, reset_fields) : member;
    if (settings_from_json_value(base)) continue;
    LOG_WARN(kTarget, "Dropping invalid settings field '{}', keeping its default", key);
    if (reset_fields) reset_fields->push_back(key);
    if (previous)
      base[key] = std::move(*previous);
    else
      base.erase(key);
  }
  auto reassembled = settings_from_json_value(base);
  if (!reassembled) {
    LOG_WARN(kTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults",
             reassembled.error());
    return build_default_settings();
  }
  return std::move(reassembled).value();
}

bool apply_settings_migrations(AppSettings& settings, const json& stored, bool first_read_failed) {
  bool changed = false;

  if (!has_key(stored, "onboarding_completed")) {
    settings.onboarding_completed = !settings.selected_model.empty();
    changed = true;
  }
  if (!has_key(stored, "whats_new_last_seen_version")) {
    // An upgraded user has not seen the notes of the running version yet.
    settings.whats_new_last_seen_version.clear();
    changed = true;
  }
  if (stored.is_object() && !has_key(stored, "shortcut_activation")) {
    auto it = stored.find("push_to_talk");
    if (it != stored.end() && it->is_boolean()) {
      settings.shortcut_activation =
          it->get<bool>() ? ShortcutActivation::PushToTalk : ShortcutActivation::Toggle;
      changed = true;
    }
  }
  const uint64_t version = stored_schema_version(stored);
  if (version == 1) {
    settings.transcribe_gpu_device.reset();
    settings.settings_schema_version = kCurrentSettingsSchemaVersion;
    changed = true;
  } else if (version == 0) {
    if (stored_device_is_gpu_index(stored))
      settings.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    settings.transcribe_gpu_device.reset();
    settings.settings_schema_version = kCurrentSettingsSchemaVersion;
    changed = true;
  }
  if (settings.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu &&
      !settings.transcribe_gpu_device) {
    settings.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    changed = true;
  }
  if (!has_key(stored, "overlay_style")) {
    // Older records hid the overlay with the position "none".
    const auto position = stored.is_object() ? stored.find("overlay_position") : stored.end();
    const bool hidden = stored.is_object() && position != stored.end() && position->is_string() &&
                        position->get<std::string>() == "none";
    settings.overlay_style = hidden ? OverlayStyle::None : OverlayStyle::Live;
    changed = true;
  }
  if (first_read_failed) changed = true;
  for (auto& [id, binding] : build_default_settings().bindings) {
    if (settings.bindings.contains(id)) continue;
    LOG_DEBUG(kTarget, "Adding missing binding: {}", id);
    settings.bindings.emplace(id, binding);
    changed = true;
  }
  return changed;
}

bool sync_default_post_process_providers(AppSettings& settings) {
  bool changed = false;
  for (const auto& preset : build_default_post_process_providers()) {
    auto& providers = settings.post_process_providers;
    auto it = std::find_if(providers.begin(), providers.end(),
                           [&](const PostProcessProvider& p) { return p.id == preset.id; });
    if (it == providers.end()) {
      providers.push_back(preset);
      changed = true;
    } else if (it->supports_structured_output != preset.supports_structured_output) {
      LOG_DEBUG(kTarget, "Updating supports_structured_output for provider '{}' from {} to {}", preset.id,
                it->supports_structured_output, preset.supports_structured_output);
      it->supports_structured_output = preset.supports_structured_output;
      changed = true;
    }
    if (!settings.post_process_api_keys.contains(preset.id)) {
      settings.post_process_api_keys.emplace(preset.id, "");
      changed = true;
    }
    const std::string model = default_model_for_provider(preset.id);
    auto existing = settings.post_process_models.find(preset.id);
    if (existing == settings.post_process_models.end()) {
      settings.post_process_models.emplace(preset.id, model);
      changed = true;
    } else if (existing->second.empty() && !model.empty()) {
      existing->second = model;
      changed = true;
    }
  }
  return changed;
}

RepairedSettings repair_stored_settings(const json* stored) {
  if (stored == nullptr) return {build_default_settings(), true};

  RepairedSettings result;
  bool first_read_failed = false;
  auto decoded = settings_from_json_value(*stored);
  if (decoded) {
    result.settings = std::move(decoded).value();
  } else {
    LOG_WARN(kTarget, "Failed to parse stored settings ({}); salvaging valid fields", decoded.error());
    first_read_failed = true;
    result.salvaged = true;
    result.settings = salvage_settings(*stored, &result.reset_fields);
  }
  result.changed = apply_settings_migrations(result.settings, *stored, first_read_failed);
  if (sync_default_post_process_providers(result.settings)) result.changed = true;
  return result;
}

}  // namespace parlen
