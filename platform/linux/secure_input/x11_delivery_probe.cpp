#include "platform/linux/secure_input/x11_delivery_probe.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <thread>

#include "platform/linux/keys/key_delivery_watch.h"

namespace parlen::platform::secure_input {
namespace {

using linux_x11::KeyDeliverySnapshot;
using linux_x11::KeyDeliveryWatch;

// A press travels from the server to our listener in well under this; a key seen down that
// long without reaching us was not merely in flight.
constexpr auto kDeliveryGrace = std::chrono::milliseconds(150);

bool is_down(const char (&keys)[32], unsigned code) {
  return code < 256 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

// Keys held now that one of our listeners should have seen and did not.
bool undelivered_keys(Display* display, const KeyDeliverySnapshot& seen) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  if (seen.full_streams > 0) {
    for (unsigned code = 0; code < 256; ++code)
      if (is_down(keys, code) && !seen.delivered_down[code]) return true;
    return false;
  }
  if (seen.combinations.empty()) return false;
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return false;
  const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
  for (const auto& combination : seen.combinations)
    if (is_down(keys, combination.keycode) && (state.mods & relevant) == combination.mask &&
        !seen.delivered_down[combination.keycode])
      return true;
  return false;
}

}  // namespace

X11DeliveryProbe::X11DeliveryProbe(std::string display_name) : display_name_(std::move(display_name)) {}

X11DeliveryProbe::~X11DeliveryProbe() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool X11DeliveryProbe::keys_kept_from_us() {
  auto* display = static_cast<Display*>(display_);
  if (!undelivered_keys(display, KeyDeliveryWatch::snapshot())) return false;
  // Confirm once the press has had time to arrive.
  std::this_thread::sleep_for(kDeliveryGrace);
  return undelivered_keys(display, KeyDeliveryWatch::snapshot());
}

bool X11DeliveryProbe::is_secure_input_enabled() {
  std::lock_guard lock(mutex_);
  if (!display_) display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
  if (!display_ || OwnKeyboardGrabs::any()) return last_answer_;

  auto now = std::chrono::steady_clock::now();
  if (keys_kept_from_us()) {
    evidence_at_ = std::chrono::steady_clock::now();
    last_answer_ = true;
  } else if (last_answer_) {
    bool reached_us_since = KeyDeliveryWatch::snapshot().last_delivery > evidence_at_;
    last_answer_ = !reached_us_since && now - evidence_at_ < kEvidenceLifetime;
  }
  return last_answer_;
}

}  // namespace parlen::platform::secure_input
