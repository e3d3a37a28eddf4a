#pragma once
// One command call from a page, as the bridge hands it to the invoke dispatch: who called,
// the command name, the argument body and the handle that answers the call exactly once.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "src/app/app_handle.h"

namespace parlen {

// A JSON value (normally an object keyed by the camelCase argument names) or raw bytes.
using InvokeBody = std::variant<nlohmann::json, std::vector<uint8_t>>;

// Answers one pending page call. Safe from any thread; only the first answer is sent.
class ReplyHandle {
 public:
  using Sender = std::function<void(bool ok, const nlohmann::ordered_json& value)>;
  explicit ReplyHandle(Sender sender) : sender_(std::move(sender)) {}

  void resolve(const nlohmann::ordered_json& value) { answer(true, value); }
  void reject(const nlohmann::ordered_json& error) { answer(false, error); }
  bool answered() const { return answered_.load(); }

 private:
  void answer(bool ok, const nlohmann::ordered_json& value) {
    if (answered_.exchange(true)) return;
    if (sender_) sender_(ok, value);
  }

  Sender sender_;
  std::atomic<bool> answered_{false};
};

struct Invoke {
  std::shared_ptr<AppHandle> app;
  std::string window_label;
  std::string command;
  InvokeBody body = nlohmann::json::object();
  std::shared_ptr<ReplyHandle> reply;
};

}  // namespace parlen
