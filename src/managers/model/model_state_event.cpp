/*
 * Turns a model state change into JSON and emits it to the app, then reports a failed load
 * separately, with absent texts passed on as empty strings.
 */
#include "src/managers/model/model_state_event.h"

#include "src/app/failure_notice.h"

namespace parlen {

namespace {
// An absent text becomes JSON null, so the payload carries all four keys whatever the event type.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}
}  // namespace

nlohmann::ordered_json model_state_event_json(const ModelStateEvent& event) {
  return nlohmann::ordered_json{{"event_type", event.event_type},
                                {"model_id", optional_text(event.model_id)},
                                {"model_name", optional_text(event.model_name)},
                                {"error", optional_text(event.error)}};
}

void emit_model_state_changed(AppHandle& app, const ModelStateEvent& event) {
  (void)app.emit("model-state-changed", model_state_event_json(event));
  if (event.event_type == "loading_failed")
    report_failure(
        app, {FailureNotice::Kind::ModelLoad, "", event.error.value_or(""), event.model_name.value_or("")});
}

}  // namespace parlen
