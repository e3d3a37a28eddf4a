#pragma once
// Secure input on X11: a brief XGrabKeyboard on a connection of our own. AlreadyGrabbed
// means another client holds the keyboard. The probe runs only while no key is down, so a
// key typed into the focused application cannot land in our momentary grab, and it
// repeats its previous answer while this process holds a grab of its own.
//
// Threads: any; one mutex serialises probes.

#include <mutex>
#include <string>

#include "platform/secure_input/secure_input_probe.h"

namespace parlen::platform::secure_input {

class X11GrabProbe : public SecureInputProbe {
 public:
  explicit X11GrabProbe(std::string display_name = {});
  ~X11GrabProbe() override;
  bool is_secure_input_enabled() override;
  std::optional<SecureInputHolder> find_holder() override { return std::nullopt; }

 private:
  std::mutex mutex_;  // guards display_ and last_answer_
  std::string display_name_;
  void* display_ = nullptr;
  bool last_answer_ = false;
};

}  // namespace parlen::platform::secure_input
