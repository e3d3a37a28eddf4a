#pragma once
// A headless sway compositor for tests of the Wayland session: Debian's sway on the headless
// backend with software rendering and no input devices, one 1280x800 output, no XWayland.
// sway refuses to run as root, so it runs as an ordinary user made for the tests, with a
// runtime folder of its own; its socket is given as an absolute path, which Wayland clients
// of any user (root's included) accept in WAYLAND_DISPLAY.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace parlen::testing {

class HeadlessSway {
 public:
  // `config` lines join the compositor's configuration (a user's own settings).
  explicit HeadlessSway(const std::vector<std::string>& config = {});
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  // Empty when the compositor runs; otherwise why it cannot (no sway, no test user, it did
  // not come up), for the test's skip or failure message.
  const std::string& unavailable() const { return unavailable_; }
  bool running() const { return unavailable_.empty(); }
  // The socket's absolute path, for WAYLAND_DISPLAY.
  const std::string& socket() const { return socket_; }
  // WAYLAND_DISPLAY and XDG_SESSION_TYPE of a client of this compositor.
  std::map<std::string, std::string> client_environment() const;
  // Runs swaymsg (as the compositor's user) with `arguments`; its exit status and output.
  std::pair<int, std::string> swaymsg(const std::vector<std::string>& arguments) const;
  // The compositor's own log, for failure messages.
  std::string log() const;

  static constexpr const char* kUser = "parlen-wayland-test";

 private:
  std::filesystem::path root_;
  std::string socket_;
  std::string unavailable_;
  pid_t sway_ = -1;
};

// Adds the ordinary user the compositors run as when it is missing (root only; `scratch` takes
// useradd's output); why it is not there, or empty.
std::string ensure_wayland_test_user(const std::filesystem::path& scratch);

}  // namespace parlen::testing
