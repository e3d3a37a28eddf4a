// The socket transport's running end (socket_transport.h holds the message both ends share).

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/linux/single_instance/single_instance_linux.h"
#include "platform/linux/single_instance/socket_transport.h"

namespace parlen::platform::single_instance {

namespace {

// A second start sends a few hundred bytes at once; one that has not finished by then is not a
// second start, and is dropped.
constexpr std::chrono::milliseconds kClientDeadline{5000};
// Clients read at the same time; more than this waiting at once are refused.
constexpr size_t kMaxClients = 16;

std::string errno_text() {
  return std::strerror(errno);
}

// Reads to the end of the message, or nothing when the deadline passes first (however the
// bytes trickle in) or the message is too long.
std::optional<std::string> read_until(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return data;
    if (data.size() + static_cast<size_t>(got) > kMaxMessage) return std::nullopt;
    data.append(buffer, static_cast<size_t>(got));
  }
}

// Threads: the listener thread accepts; each client is read on a thread of its own, so a slow
// client delays no other. `clients_mutex_` guards clients_; `handler_mutex_` makes the handler
// run for one request at a time, in the order the requests were complete. The destructor stops
// the listener, shuts every client's socket and joins their threads.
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
    std::list<Client> ending;
    {
      std::lock_guard lock(clients_mutex_);
      stopping_ = true;
      for (Client& client : clients_)
        if (client.fd >= 0) shutdown(client.fd, SHUT_RDWR);
      ending.splice(ending.end(), clients_);
    }
    // Each thread closes its own socket as it ends.
    for (Client& client : ending)
      if (client.thread.joinable()) client.thread.join();
    close(listen_fd_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
    unlink(path_.c_str());
  }

 private:
  struct Client {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };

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
      start_client(client);
    }
  }

  void start_client(int fd) {
    std::list<Client> finished;
    std::lock_guard lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), clients_, it);
      it = next;
    }
    // Joining under the lock is safe: a finished client's thread no longer takes it.
    for (Client& client : finished) client.thread.join();
    if (stopping_ || clients_.size() >= kMaxClients) {
      close(fd);
      return;
    }
    Client& client = clients_.emplace_back();
    client.fd = fd;
    try {
      client.thread = std::thread([this, &client] {
        serve(client.fd);
        // Closed at once: a client cut off at its deadline learns it on its next write.
        std::lock_guard done_lock(clients_mutex_);
        close(client.fd);
        client.fd = -1;
        client.done = true;
      });
    } catch (const std::system_error&) {
      close(fd);
      clients_.pop_back();
    }
  }

  void serve(int client) {
    const auto deadline = std::chrono::steady_clock::now() + kClientDeadline;
    ucred peer{};
    socklen_t length = sizeof peer;
    // Another user's process may reach the socket only if the folder's mode failed us; its
    // request is ignored either way.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != accepted_uid_) return;
    const std::optional<std::string> text = read_until(client, deadline);
    if (!text) return;
    const auto message = nlohmann::json::parse(*text, nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) return;
    std::vector<std::string> arguments;
    for (const auto& argument : message["args"])
      if (argument.is_string()) arguments.push_back(argument.get<std::string>());
    const std::string cwd = message.value("cwd", std::string());
    {
      std::lock_guard lock(handler_mutex_);
      if (handler_) handler_(arguments, cwd);
    }
    write_all(client, "0");
  }

  int listen_fd_;
  std::filesystem::path path_;
  uid_t accepted_uid_;
  SecondStartHandler handler_;
  int wake_[2] = {-1, -1};
  std::mutex handler_mutex_;
  std::mutex clients_mutex_;
  std::list<Client> clients_;
  bool stopping_ = false;
  std::thread listener_;  // last: starts once the members above exist
};

}  // namespace

Result<ClaimOutcome> claim_or_forward_socket(const std::filesystem::path& socket_path,
                                             const std::vector<std::string>& arguments,
                                             SecondStartHandler handler, std::optional<uid_t> accepted_uid) {
  auto address = socket_address(socket_path);
  if (!address) return std::move(address).take_error();
  if (auto status = forward_over_socket(*address, arguments)) return ClaimOutcome{nullptr, *status};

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
    if (auto status = forward_over_socket(*address, arguments)) return ClaimOutcome{nullptr, *status};
    return make_error(fmt::format("Failed to listen on {}: {}", socket_path.string(), error));
  }
  chmod(socket_path.c_str(), 0700);
  return ClaimOutcome{
      std::make_unique<SocketClaim>(fd, socket_path, accepted_uid.value_or(getuid()), std::move(handler)), 0};
}

}  // namespace parlen::platform::single_instance
