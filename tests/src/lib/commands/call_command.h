#pragma once
// One command called as the main page calls it: through a dispatch, with a JSON body, its
// answer awaited (async commands answer from their task).

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/lib/invoke/dispatch.h"

namespace parlen::testing_commands {

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
};

// Hands one call to the dispatch; its answer arrives on the future. Nothing when the dispatch
// does not know the command.
inline std::optional<std::future<Answer>> send_command(const InvokeDispatch& dispatch,
                                                       std::shared_ptr<AppHandle> app,
                                                       const std::string& name,
                                                       InvokeBody body = nlohmann::json::object()) {
  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  Invoke invoke;
  invoke.app = std::move(app);
  invoke.window_label = "main";
  invoke.command = name;
  invoke.body = std::move(body);
  invoke.reply = std::make_shared<ReplyHandle>([answered](bool ok, const nlohmann::ordered_json& value) {
    answered->set_value({ok, value});
  });
  if (!dispatch.dispatch_invoke(std::move(invoke))) return std::nullopt;
  return answer;
}

inline Answer call_command(const InvokeDispatch& dispatch, std::shared_ptr<AppHandle> app,
                           const std::string& name, const std::string& body) {
  auto answer = send_command(dispatch, std::move(app), name, nlohmann::json::parse(body));
  EXPECT_TRUE(answer) << name;
  return answer ? answer->get() : Answer{false, "no answer"};
}

}  // namespace parlen::testing_commands
