/*
 * Returns the flag and holder last given to set(), which replaces both under one lock; the probe
 * starts disabled with no holder.
 */
#pragma once
// A secure-input probe whose answers the test sets.

#include <mutex>

#include "platform/secure_input/secure_input_probe.h"

namespace parlen::platform::secure_input {

class ScriptedSecureInput : public SecureInputProbe {
 public:
  bool is_secure_input_enabled() override {
    std::lock_guard lock(mutex_);
    // Counts only queries of the flag; find_holder() leaves the number alone.
    ++probes_;
    return enabled_;
  }
  std::optional<SecureInputHolder> find_holder() override {
    std::lock_guard lock(mutex_);
    return holder_;
  }
  // Leaving out the holder clears an earlier one, so set(true) means enabled with no known holder.
  void set(bool enabled, std::optional<SecureInputHolder> holder = std::nullopt) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    holder_ = std::move(holder);
  }
  int probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<SecureInputHolder> holder_;
  int probes_ = 0;
};

}  // namespace parlen::platform::secure_input
