#include "src/lib/plugins/updater_plugin.h"

#include <fmt/format.h>

#include <thread>

#include "src/app/app_version.h"
#include "src/lib/env_switches.h"
#include "src/lib/invoke/command_args.h"
#include "src/settings/settings_store.h"
#include "src/updater/update_source.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

using nlohmann::ordered_json;

constexpr const char* kTarget = "updater";
constexpr std::string_view kDisabledText = "Update checks are disabled";

void answer(const Invoke& invoke, Result<ordered_json> reply) {
  if (reply)
    invoke.reply->resolve(*reply);
  else
    invoke.reply->reject(reply.error());
}

}  // namespace

UpdaterPlugin::UpdaterPlugin(Options options) : options_(std::move(options)), updater_(options_.config) {}

std::shared_ptr<UpdaterPlugin> UpdaterPlugin::for_this_build() {
  Options options;
  if (!updater::kUpdateEndpoint.empty()) options.config.endpoints = {std::string(updater::kUpdateEndpoint)};
  options.config.pubkey = std::string(updater::kUpdatePublicKey);
  options.config.current_version = std::string(kAppVersion);
  std::error_code ec;
  options.install_target = std::filesystem::read_symlink("/proc/self/exe", ec);
  options.updates_allowed = [](AppHandle& app) {
    return !updater_disabled_by_env() && load_stored_settings(app).update_checks_enabled;
  };
  return std::make_shared<UpdaterPlugin>(std::move(options));
}

bool UpdaterPlugin::handle(std::string_view command, Invoke invoke) {
  if (command == "check") {
    check(std::move(invoke));
  } else if (command == "download_and_install") {
    download_and_install(std::move(invoke));
  } else {
    return false;
  }
  return true;
}

void UpdaterPlugin::check(Invoke invoke) {
  if (options_.updates_allowed && !options_.updates_allowed(*invoke.app)) {
    invoke.reply->resolve(nullptr);
    return;
  }
  // The call holds the application and the plugin alive until it has answered.
  std::thread([self = shared_from_this(), invoke = std::move(invoke)] {
    self->finish_check(invoke);
  }).detach();
}

void UpdaterPlugin::finish_check(const Invoke& invoke) {
  auto release = updater_.check();
  if (!release) {
    answer(invoke, make_error(release.error()));
    return;
  }
  if (!*release) {
    invoke.reply->resolve(nullptr);
    return;
  }
  ordered_json info;
  {
    std::lock_guard lock(mutex_);
    const uint64_t rid = next_rid_++;
    info["rid"] = rid;
    pending_[rid] = **release;
  }
  info["currentVersion"] = options_.config.current_version;
  info["version"] = (*release)->version;
  info["date"] = (*release)->pub_date.empty() ? ordered_json(nullptr) : ordered_json((*release)->pub_date);
  info["body"] = (*release)->notes;
  info["rawJson"] = (*release)->raw;
  invoke.reply->resolve(info);
}

void UpdaterPlugin::download_and_install(Invoke invoke) {
  const std::string_view name = "plugin:updater|download_and_install";
  auto channel = command_arg_text(name, "onEvent", invoke.body);
  auto rid = command_arg_u64(name, "rid", invoke.body);
  if (!channel) return answer(invoke, make_error(channel.error()));
  if (!rid) return answer(invoke, make_error(rid.error()));
  if (options_.updates_allowed && !options_.updates_allowed(*invoke.app))
    return answer(invoke, make_error(std::string(kDisabledText)));
  std::optional<updater::ReleaseManifest> release;
  {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(*rid); it != pending_.end()) release = it->second;
  }
  if (!release) return answer(invoke, make_error(fmt::format("no update with resource id {}", *rid)));

  std::thread([self = shared_from_this(), invoke = std::move(invoke), channel = *channel,
               release = std::move(*release)] {
    self->finish_install(invoke, channel, release);
  }).detach();
}

void UpdaterPlugin::finish_install(const Invoke& invoke, const std::string& channel,
                                   const updater::ReleaseManifest& release) {
  auto send = [&](ordered_json message) { (void)invoke.app->emit_to(invoke.window_label, channel, message); };
  updater::DownloadEvents events;
  events.started = [&](std::optional<uint64_t> length) {
    ordered_json data = ordered_json::object();
    if (length) data["contentLength"] = *length;
    send({{"event", "Started"}, {"data", data}});
  };
  events.progress = [&](uint64_t chunk) {
    send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  events.finished = [&] { send({{"event", "Finished"}}); };
  auto package = updater_.download(release, events);
  if (!package) {
    LOG_ERROR(kTarget, "Update {} not installed: {}", release.version, package.error());
    return answer(invoke, make_error(package.error()));
  }
  if (Status installed = updater::install_executable(*package, options_.install_target); !installed) {
    LOG_ERROR(kTarget, "Update {} not installed: {}", release.version, installed.error());
    return answer(invoke, make_error(installed.error()));
  }
  LOG_INFO(kTarget, "Update {} installed over {}", release.version, options_.install_target.string());
  invoke.reply->resolve(nullptr);
}

}  // namespace parlen
