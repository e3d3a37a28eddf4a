#pragma once
// One command called as the main page calls it: through a dispatch, with a JSON body, its
// answer awaited (async commands answer from their task).

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "src/lib/invoke/dispatch.h"

namespace parlen::testing_commands {

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
};

inline Answer call_command(const InvokeDispatch& dispatch, std::shared_ptr<AppHandle> app,
                           const std::string& name, const std::string& body) {
  auto answered = std::make_shared<std::promise<Answer>>();
  Invoke invoke;
  invoke.app = std::move(app);
  invoke.window_label = "main";
  invoke.command = name;
  invoke.body = nlohmann::json::parse(body);
  invoke.reply = std::make_shared<ReplyHandle>([answered](bool ok, const nlohmann::ordered_json& value) {
    answered->set_value({ok, value});
  });
  EXPECT_TRUE(dispatch.dispatch_invoke(std::move(invoke))) << name;
  return answered->get_future().get();
}

}  // namespace parlen::testing_commands
