#include "src/commands/models/model_commands.h"

#include <exception>
#include <future>

#include "src/managers/model/model_state_event.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

Status set_active_model(AppHandle& app, ModelManager& model_manager, TranscriptionPort& transcription,
                        const std::string& model_id) {
  // Held until this function returns, so no second switch and no dictation's background load
  // can overlap the synchronous load below.
  const std::unique_ptr<LoadingClaim> claim = transcription.try_claim_loading();
  if (!claim) return make_error("Model load already in progress");

  const auto model = model_manager.get_model_info(model_id);
  if (!model) return make_error("Model not found: " + model_id);
  if (!model->is_downloaded) return make_error("Model not downloaded: " + model_id);

  std::string previous_model;
  bool previous_onboarding = false;
  const AppSettings stored = update_settings(app, [&](AppSettings& s) {
    previous_model = s.selected_model;
    previous_onboarding = s.onboarding_completed;
    s.selected_model = model_id;
    s.onboarding_completed = true;
  });

  if (stored.model_unload_timeout == ModelUnloadTimeout::Immediately) {
    emit_model_state_changed(app, ModelStateEvent{"selection_changed", model_id, model->name, std::nullopt});
    LOG_INFO(kModelCommandsLogTarget,
             "Model selection changed to {} (not loading \u2014 unload set to Immediately).", model_id);
    return {};
  }

  if (auto loaded = transcription.load_model(model_id); !loaded.ok()) {
    update_settings(app, [&](AppSettings& s) {
      s.selected_model = previous_model;
      s.onboarding_completed = previous_onboarding;
    });
    return loaded;
  }
  return {};
}

Status rescan_local_models(ModelManager& model_manager) {
  // Discovery reads the disk, so it runs off the caller's thread; a failure inside it is
  // reported as the command's error rather than taking the caller down.
  auto task = std::async(std::launch::async, [&model_manager] { model_manager.rescan_local_models(); });
  try {
    task.get();
  } catch (const std::exception& e) {
    return make_error(std::string("rescan task panicked: ") + e.what());
  } catch (...) {
    return make_error("rescan task panicked: unknown failure");
  }
  return {};
}

bool is_model_loading(const TranscriptionPort& transcription) {
  return !transcription.get_current_model().has_value();
}

std::optional<std::string> get_transcription_model_status(const TranscriptionPort& transcription) {
  return transcription.get_current_model();
}

std::string get_current_model(AppHandle& app) {
  return load_stored_settings(app).selected_model;
}

void cancel_download(ModelManager& model_manager, const std::string& model_id) {
  model_manager.cancel_download(model_id);
}

Status delete_model(AppHandle& app, ModelManager& model_manager, TranscriptionPort& transcription,
                    const std::string& model_id) {
  if (load_stored_settings(app).selected_model == model_id) {
    transcription.unload_model();
    update_settings(app, [](AppSettings& s) { s.selected_model.clear(); });
  }
  return model_manager.delete_model(model_id);
}

std::vector<ModelInfo> get_available_models(const ModelManager& model_manager) {
  return model_manager.get_available_models();
}

std::optional<ModelInfo> get_model_info(const ModelManager& model_manager, const std::string& model_id) {
  return model_manager.get_model_info(model_id);
}

}  // namespace parlen
