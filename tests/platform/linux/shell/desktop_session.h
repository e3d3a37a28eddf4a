#pragma once
// A private desktop for tests: an Xvfb display and a session bus, and, when asked for, a sound
// server (which may also be started or stopped later); all started here and stopped when the
// session ends, with a temporary home and runtime folder. Programs started through run() or
// spawn() see only this desktop. Without a sound server or a tray host it is the bare desktop a
// login race or a minimal window manager gives.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlen::testing {

struct DesktopOptions {
  bool sound_server = false;
  // false: no X server at all (DISPLAY unset), as in a Wayland session without XWayland.
  bool x_server = true;
  // true: services the bus starts (a keyring and its password prompt) see the display and the
  // runtime folder, as in a user's session, so a prompt shows on the display.
  bool services_see_display = false;
  // true: programs of another, ordinary user may join it (see share_with), as a compositor run
  // as that user and its clients do: the bus and the sound server let every user in.
  bool other_users = false;
};

class DesktopSession {
 public:
  explicit DesktopSession(DesktopOptions options = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool ready() const { return (!x_server_ || !display_.empty()) && !bus_address_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  // The environment of programs on this desktop, plus `extra`.
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;
  // A sound server of this desktop with one null sink ("nullsink"), so nothing reaches a real
  // device; true once its socket exists.
  bool start_sound_server();
  void stop_sound_server();
  // Gives the home to the user `uid`, so that programs run as that user share this desktop (with
  // other_users, which opens the way to the bus's and the sound server's sockets).
  // Why it could not, or empty.
  std::string share_with(uid_t uid, gid_t gid) const;
  // The sound server's socket, for PULSE_SERVER.
  std::filesystem::path sound_socket() const { return root_ / "xdg/pulse/native"; }
  // Makes this process a client of the desktop (DISPLAY and the bus address).
  void enter() const;

  // Starts a program; its standard output and error go to files under root().
  pid_t spawn(const std::vector<std::string>& argv, const std::string& output_name,
              const std::map<std::string, std::string>& extra_env = {}) const;
  // Runs a program to its end; returns its exit status and standard output.
  std::pair<int, std::string> run(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& extra_env = {}) const;

 private:
  bool start_x_server();
  void start_bus();

  std::filesystem::path root_;
  std::string display_;
  std::string bus_address_;
  bool x_server_ = true;
  bool services_see_display_ = false;
  bool other_users_ = false;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  pid_t pulse_ = -1;
};

// Calls `done` every 100 ms until it holds or `limit` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

std::string read_file(const std::filesystem::path& path);

}  // namespace parlen::testing
