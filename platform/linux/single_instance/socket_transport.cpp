/*
 * Both directions of the instance socket: finding the socket's place, turning it into an address,
 * and one exchange over it. instance_socket_path picks a folder and refuses one that other users
 * could enter; socket_address turns a path into what connect takes. forward_over_socket then sends
 * one JSON message, closes its sending side and reads the answer until the other end closes. The
 * end of the stream is the only mark of where a message stops, so neither direction carries a
 * length.
 */
#include "platform/linux/single_instance/socket_transport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/single_instance/instance_forward.h"

namespace parlen::platform::single_instance {

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// Reads until the peer closes its sending side, an error comes, or the next chunk would take the
// total past kMaxMessage; that chunk is dropped and what came before is returned.
std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0 || data.size() + static_cast<size_t>(got) > kMaxMessage) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

std::string current_directory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
Result<std::filesystem::path> user_cache_folder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
    return std::filesystem::path(cache);
  const char* home = std::getenv("HOME");
  // An unset or relative HOME falls back to the password database. The entry is in static storage,
  // which is enough here because the path below copies it.
  if (!home || *home != '/') {
    const passwd* user = getpwuid(getuid());
    home = user ? user->pw_dir : nullptr;
  }
  if (!home || *home != '/') return make_error("no home folder for the instance socket");
  return std::filesystem::path(home) / ".cache";
}

}  // namespace

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name as long as sun_path is refused too: the zeroed address must keep one byte as the
  // terminator, so a 108-byte array takes at most 107.
  if (path.native().size() >= sizeof address.sun_path)
    return make_error(fmt::format("socket path too long: {}", path.string()));
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

std::optional<int> forward_over_socket(const sockaddr_un& address,
                                       const std::vector<std::string>& arguments) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const nlohmann::json message = {{"args", arguments}, {"cwd", current_directory()}};
  // Arguments and folder names may hold bytes that are not UTF-8; the default handler would throw
  // on them, this one puts U+FFFD in their place.
  write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Tells the peer the message is complete while the other direction stays open. Without it a peer
  // that reads to the end would wait for more, and read_all below would wait for its answer.
  shutdown(fd, SHUT_WR);
  const std::string answer = read_all(fd);
  close(fd);
  // A peer that closes without answering counts as status 0; nullopt is kept for a failed socket
  // or connect.
  return answer.empty() ? 0 : std::atoi(answer.c_str());
}

Result<std::filesystem::path> instance_socket_path(const std::string& app_id) {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    folder = runtime;
  } else {
    // Not a shared folder such as /tmp, where another user could make the name first and keep
    // this one from starting; nor the abstract namespace, which has no owner at all.
    auto cache = user_cache_folder();
    if (!cache) return std::move(cache).take_error();
    folder = *cache / app_id / "instance";
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec)
      return make_error(fmt::format("Failed to create {}: {}", folder.parent_path().string(), ec.message()));
    // The last folder is made on its own so that it has mode 0700 from the start. One that exists
    // already is accepted here and judged by the checks below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return make_error(fmt::format("Failed to create {}: {}", folder.string(), errno_text()));
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test.
  if (lstat(folder.c_str(), &info) != 0)
    return make_error(fmt::format("Failed to read {}: {}", folder.string(), errno_text()));
  // The folder is the socket's only guard against other users: it must be ours and closed.
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 0077) != 0)
    return make_error(fmt::format("{} is not a private folder of this user", folder.string()));
  return folder / (app_id + ".sock");
}

}  // namespace parlen::platform::single_instance
