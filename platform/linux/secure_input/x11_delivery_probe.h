#pragma once
// Secure input on X11, learnt without touching the keyboard: another client's grab is the
// same to the X server whether it is a menu or a password prompt, and asking by grabbing
// would take the keys the user types. What matters is whether it keeps keys from us, so the
// probe reads which keys are down (XQueryKeymap, no grab) and compares them with what our
// listeners saw (KeyDeliveryWatch): a key held that the record stream never saw, or a
// combination of the shell's shortcut service held without reaching it, is evidence. The
// answer stays true for a few seconds after the last evidence, or until a key reaches us
// again; while this process holds a grab of its own the previous answer stands.
//
// Threads: any; one mutex serialises probes.

#include <chrono>
#include <mutex>
#include <string>

#include "platform/secure_input/secure_input_probe.h"

namespace parlen::platform::secure_input {

class X11DeliveryProbe : public SecureInputProbe {
 public:
  explicit X11DeliveryProbe(std::string display_name = {});
  ~X11DeliveryProbe() override;
  bool is_secure_input_enabled() override;
  std::optional<SecureInputHolder> find_holder() override { return std::nullopt; }

  // How long one piece of evidence keeps the answer true.
  static constexpr std::chrono::seconds kEvidenceLifetime{5};

 private:
  bool keys_kept_from_us();

  std::mutex mutex_;  // guards everything below
  std::string display_name_;
  void* display_ = nullptr;
  bool last_answer_ = false;
  std::chrono::steady_clock::time_point evidence_at_{};
};

}  // namespace parlen::platform::secure_input
