// The socket transport: a later start sends its arguments as one JSON document
// {"args": [...], "cwd": "..."} and reads back the running instance's exit status as text.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/linux/single_instance/single_instance_linux.h"

namespace parlen::platform::single_instance {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;

std::string errno_text() {
  return std::strerror(errno);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path)
    return make_error(fmt::format("socket path too long: {}", path.string()));
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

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

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A peer that hung up must not end this process with SIGPIPE.
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

std::string current_directory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

class SocketClaim : public InstanceClaim {
 public:
  SocketClaim(int listen_fd, std::filesystem::path path, uid_t accepted_uid, SecondStartHandler handler)
      : listen_fd_(listen_fd),
        path_(std::move(path)),
        accepted_uid_(accepted_uid),
        handler_(std::move(handler)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    listener_ = std::thread([this] { listen_loop(); });
  }
  ~SocketClaim() override {
    if (wake_[1] >= 0) [[maybe_unused]]
      ssize_t woken = write(wake_[1], "x", 1);
    listener_.join();
    close(listen_fd_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
    unlink(path_.c_str());
  }

 private:
  void listen_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (wake_[0] >= 0 && fds[1].revents) return;
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      close(client);
    }
  }

  void serve(int client) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // Another user's process may reach the socket only if the folder's mode failed us; its
    // request is ignored either way.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != accepted_uid_) return;
    timeval timeout{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const auto message = nlohmann::json::parse(read_all(client), nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) return;
    std::vector<std::string> arguments;
    for (const auto& argument : message["args"])
      if (argument.is_string()) arguments.push_back(argument.get<std::string>());
    const std::string cwd = message.value("cwd", std::string());
    if (handler_) handler_(arguments, cwd);
    write_all(client, "0");
  }

  int listen_fd_;
  std::filesystem::path path_;
  uid_t accepted_uid_;
  SecondStartHandler handler_;
  int wake_[2] = {-1, -1};
  std::thread listener_;
};

// Sends the arguments to a running instance; none when nobody listens on the socket.
std::optional<int> forward(const sockaddr_un& address, const std::vector<std::string>& arguments) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const nlohmann::json message = {{"args", arguments}, {"cwd", current_directory()}};
  write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  shutdown(fd, SHUT_WR);
  const std::string answer = read_all(fd);
  close(fd);
  return answer.empty() ? 0 : std::atoi(answer.c_str());
}

}  // namespace

Result<std::filesystem::path> instance_socket_path(const std::string& app_id) {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    folder = runtime;
  } else {
    folder = std::filesystem::temp_directory_path() / fmt::format("{}-{}", app_id, getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return make_error(fmt::format("Failed to create {}: {}", folder.string(), errno_text()));
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0)
    return make_error(fmt::format("Failed to read {}: {}", folder.string(), errno_text()));
  // The folder is the socket's only guard against other users: it must be ours and closed.
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 0077) != 0)
    return make_error(fmt::format("{} is not a private folder of this user", folder.string()));
  return folder / (app_id + ".sock");
}

Result<ClaimOutcome> claim_or_forward_socket(const std::filesystem::path& socket_path,
                                             const std::vector<std::string>& arguments,
                                             SecondStartHandler handler, std::optional<uid_t> accepted_uid) {
  auto address = socket_address(socket_path);
  if (!address) return std::move(address).take_error();
  if (auto status = forward(*address, arguments)) return ClaimOutcome{nullptr, *status};

  // Nobody answers: a socket file left behind by an ended instance is taken over.
  unlink(socket_path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(fmt::format("Failed to create the instance socket: {}", errno_text()));
  const mode_t old_mask = umask(0077);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  umask(old_mask);
  if (bound != 0 || listen(fd, 8) != 0) {
    const std::string error = errno_text();
    close(fd);
    // Another start won the race: hand the arguments to it.
    if (auto status = forward(*address, arguments)) return ClaimOutcome{nullptr, *status};
    return make_error(fmt::format("Failed to listen on {}: {}", socket_path.string(), error));
  }
  chmod(socket_path.c_str(), 0700);
  return ClaimOutcome{
      std::make_unique<SocketClaim>(fd, socket_path, accepted_uid.value_or(getuid()), std::move(handler)), 0};
}

}  // namespace parlen::platform::single_instance
