#pragma once
// The payload of the "model-state-changed" event.

#include <optional>
#include <string>

#include "src/app/app_handle.h"

namespace parlen {

struct ModelStateEvent {
  std::string event_type;  // "loading_started", "loading_completed", "loading_failed", "unloaded",
                           // "selection_changed"
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
};

nlohmann::ordered_json model_state_event_json(const ModelStateEvent& event);

// Emits "model-state-changed" to every window; a failed emission is dropped. A failed load is
// also reported as a failure the user must learn of (failure_notice.h).
void emit_model_state_changed(AppHandle& app, const ModelStateEvent& event);

}  // namespace parlen
