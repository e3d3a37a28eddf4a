/*
 * Answers both queries from two public atomic flags that start as granted; a test assigns them
 * directly, from any thread, between or during queries.
 */
#pragma once
// Permissions whose answers the test sets.

#include <atomic>

#include "platform/permissions/permissions.h"

namespace parlen::platform::permissions {

class ScriptedPermissions : public Permissions {
 public:
  bool accessibility_granted() override { return accessibility; }
  bool input_monitoring_granted() override { return input_monitoring; }
  std::atomic<bool> accessibility{true};
  std::atomic<bool> input_monitoring{true};
};

}  // namespace parlen::platform::permissions
