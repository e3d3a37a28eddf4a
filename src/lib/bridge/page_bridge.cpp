/*
 * Parses each page message as JSON, builds an Invoke whose reply handle is tied to the calling
 * window and the call's id, and checks permissions before anything runs. Names starting with
 * "plugin:" then go to the plugin host and the rest to the dispatch. Refusals after the shape
 * check travel through the same reply handle, so the page can match them to its call.
 */
#include "src/lib/bridge/page_bridge.h"

#include "src/lib/desktop/desktop_app_handle.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib::bridge";

bool is_local_page(std::string_view uri) {
  return uri.starts_with(std::string(platform::shell::kAppOrigin) + "/");
}

}  // namespace

// plugins_ is built from app_, so app_ must stay declared before it and must not be null.
PageBridge::PageBridge(std::shared_ptr<DesktopAppHandle> app, std::shared_ptr<const InvokeDispatch> dispatch,
                       ResolvedPermissions permissions, PluginServices services)
    : app_(std::move(app)),
      dispatch_(std::move(dispatch)),
      permissions_(std::move(permissions)),
      plugins_(app_->listeners(), std::move(services)) {}

void PageBridge::on_page_message(const platform::shell::PageMessage& message) {
  nlohmann::json call = nlohmann::json::parse(message.body, nullptr, false);
  // Text that fails to parse yields a discarded value, which is no object and so ends here too. A
  // negative or fractional id is also dropped; without a usable id there is nothing to address a
  // reply to.
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_unsigned() ||
      !call.contains("cmd") || !call["cmd"].is_string()) {
    LOG_WARN(kTarget, "Dropped a malformed message from window {}", message.window_label);
    return;
  }
  const uint64_t id = call["id"].get<uint64_t>();
  Invoke invoke;
  invoke.app = app_;
  invoke.window_label = message.window_label;
  invoke.command = call["cmd"].get<std::string>();
  invoke.body = call.contains("args") ? call["args"] : nlohmann::json::object();
  // The reply holds the application weakly, so a call still pending does not keep it alive; an
  // answer that comes later is dropped.
  std::weak_ptr<DesktopAppHandle> weak_app = app_;
  invoke.reply = std::make_shared<ReplyHandle>(
      [weak_app, label = message.window_label, id](bool ok, const nlohmann::ordered_json& value) {
        auto app = weak_app.lock();
        if (!app) return;
        app->post_to_page(
            label, nlohmann::ordered_json{{"kind", "reply"}, {"id", id}, {"ok", ok}, {"value", value}});
      });

  if (auto allowed = check_invoke_access(permissions_, invoke.command, invoke.window_label,
                                         is_local_page(message.page_uri));
      !allowed) {
    invoke.reply->reject(allowed.error());
    return;
  }
  if (invoke.command.starts_with("plugin:")) {
    plugins_.handle(std::move(invoke));
    return;
  }
  // Both are copied out first because the move below empties invoke, and the not-found answer
  // still needs them.
  auto reply = invoke.reply;
  const std::string command = invoke.command;
  if (!dispatch_->dispatch_invoke(std::move(invoke))) reply->reject(command_not_found_text(command));
}

}  // namespace parlen
