#pragma once
// A headless KWin for tests of the KDE Plasma session: Debian's kwin_wayland on its virtual
// backend (one 1280x800 output, software GL), run as the ordinary test user the sway tests use,
// with a runtime folder and a home of its own, on the desktop bus given (KWin owns kglobalaccel
// there, which the KDE portal asks). Its fake input is offered to that user's programs
// (KWIN_WAYLAND_NO_PERMISSION_CHECKS, set for this compositor only); KWin reads a client's
// program through /proc, so fake input reaches only clients run as that user.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace parlen::testing {

class HeadlessKwin {
 public:
  // `screenshot_takers`: programs KWin lets take screenshots (as its desktop entries would say).
  explicit HeadlessKwin(const std::string& bus_address,
                        const std::vector<std::string>& screenshot_takers = {});
  ~HeadlessKwin();
  HeadlessKwin(const HeadlessKwin&) = delete;
  HeadlessKwin& operator=(const HeadlessKwin&) = delete;

  // Empty when the compositor runs; otherwise why it cannot, for the skip or failure message.
  const std::string& unavailable() const { return unavailable_; }
  bool running() const { return unavailable_.empty(); }
  const std::string& socket() const { return socket_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // A folder the compositor's user owns, for its programs' files.
  const std::filesystem::path& root() const { return root_; }
  // WAYLAND_DISPLAY, XDG_SESSION_TYPE and XDG_CURRENT_DESKTOP of a client of this compositor.
  std::map<std::string, std::string> client_environment() const;
  // The same plus the compositor user's runtime folder, for programs run as that user.
  std::map<std::string, std::string> user_environment() const;
  // `argv` run as the compositor's user (through setpriv when the test runs as root).
  std::vector<std::string> as_user(std::vector<std::string> argv) const;
  std::string log() const;

 private:
  std::filesystem::path root_;
  std::string socket_;
  std::string unavailable_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t kwin_ = -1;
};

}  // namespace parlen::testing
