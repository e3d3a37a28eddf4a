/*
 * Serves HTTP/1.1 on a loopback port for download tests and can delay, stall or cut its answers on
 * request. One thread accepts connections and hands each to its own worker, which reads a single
 * request, logs it, calls the test's handler and sends what the TestResponse describes before
 * closing. A mutex guards the request log, the worker list and the counters, and condition
 * variables wake stalled workers and callers waiting for idle. The destructor stops the acceptor
 * before it joins the workers, so no new ones can appear.
 */
#include "tests/src/managers/model/download/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace parlen::testing {

namespace {

constexpr auto kStallCap = std::chrono::seconds(30);  // a stall never outlives a test by much

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would kill the test process. A true result
// means the kernel took the bytes, not that the client read them.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns the first byte and an optional last one: "bytes=4000-" gives 4000 with no end,
// "bytes=0-99" gives 0 and 99. A null pointer stands for a request without the header.
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> parse_range(const std::string* value) {
  if (!value || !value->starts_with("bytes=")) return std::nullopt;
  const std::string spec = value->substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const uint64_t first = std::stoull(spec.substr(0, dash));
  const std::string rest = spec.substr(dash + 1);
  if (rest.empty()) return std::make_pair(first, std::optional<uint64_t>());
  return std::make_pair(first, std::optional<uint64_t>(std::stoull(rest)));
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The range part of a file server's answer; `length` is the whole object's size.
TestResponse range_answer(const TestRequest& request, uint64_t length, uint64_t& first, uint64_t& count) {
  TestResponse response;
  first = 0;
  count = length;
  if (auto range = parse_range(request.header("range"))) {
    // This also catches an empty object, so length - 1 below cannot wrap around. `first` stays 0
    // and `count` becomes 0, which gives the callers an empty body.
    if (range->first >= length) {
      response.status = 416;
      response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", length));
      count = 0;
      return response;
    }
    first = range->first;
    // The last position is inclusive and limited to the object's end. For "bytes=900-5000" on 1000
    // bytes it becomes 999, and the count is 999 - 900 + 1 = 100.
    const uint64_t last = std::min<uint64_t>(range->second.value_or(length - 1), length - 1);
    count = last - first + 1;
    response.status = 206;
    response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, length));
  }
  return response;
}

}  // namespace

struct TestHttpServer::Impl {
  TestHandler handler;
  int listen_fd = -1;
  // A byte written to this pipe wakes the acceptor out of its poll, which has no timeout.
  int stop_pipe[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mutex;  // guards requests, workers, stop flags
  std::condition_variable stall_cv;
  bool stopping = false;
  // Goes up with each release_stalls(); a stalled worker leaves its wait once the number differs
  // from the one it started with.
  uint64_t stall_generation = 0;
  std::vector<TestRequest> requests;
  std::vector<std::thread> workers;
  std::condition_variable idle_cv;
  // Both counters change under the mutex. They are equal exactly when no accepted connection is
  // still being served, including those whose request never arrived in full.
  size_t accepted = 0;
  size_t answered = 0;
  size_t cut_by_client = 0;

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Held while the thread is created and stored, so the new worker cannot count itself as
      // answered before it is in the list.
      std::lock_guard lock(mutex);
      ++accepted;
      workers.emplace_back([this, client] {
        serve(client);
        ::close(client);
        std::lock_guard done(mutex);
        ++answered;
        idle_cv.notify_all();
      });
    }
  }

  // Waits until shutdown, released stalls, or the cap; true when the server is stopping.
  void wait_stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The snapshot makes a release apply only to workers already waiting; a stall that begins
    // later needs another release.
    const uint64_t generation = stall_generation;
    stall_cv.wait_for(lock, limit, [&] { return stopping || stall_generation != generation; });
  }

  void note_cut() {
    std::lock_guard lock(mutex);
    ++cut_by_client;
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A client that leaves before its head is complete is dropped without appearing in the
      // request log.
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    TestRequest request;
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    request.method = request_line.substr(0, sp1);
    // For "GET /f HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = line_end + 2; pos < head.size();) {
      const size_t end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      const std::string line = head.substr(pos, end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        // Names are stored in lower case so that lookups such as header("range") work however the
        // client spells them; a repeated header keeps its last value. header_names keeps the
        // client's spelling and order.
        request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        request.header_names.push_back(trim(line.substr(0, colon)));
      }
      pos = end + 2;
    }
    if (const std::string* length = request.header("content-length")) {
      const size_t wanted = std::stoul(*length);
      // Part of the body may have arrived together with the head, so those bytes come first and
      // only the rest is read from the socket.
      request.body = head.substr(head.find("\r\n\r\n") + 4);
      while (request.body.size() < wanted) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.body.append(buffer, static_cast<size_t>(n));
      }
    }
    {
      // Logged before the handler runs, so a test can see the request while its answer is still
      // delayed. The lock ends here, which means handlers can run on several workers at once.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    const TestResponse response = handler(request);
    if (response.head_delay.count() > 0) wait_stall(response.head_delay);

    const uint64_t body_length = response.body_file ? response.file_length : response.body.size();
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", response.status, reason(response.status));
    for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
    // Without this header the client can tell the end of the body only by the connection closing.
    if (response.send_content_length) {
      out += fmt::format("Content-Length: {}\r\n", response.content_length_override.value_or(body_length));
    }
    out += "\r\n";
    if (!send_all(fd, out.data(), out.size())) return;

    // Content-Length was computed from the full body, so a lower limit makes the client see a
    // transfer that breaks off. A body of 200000 with cut_after 70000 announces 200000 and sends
    // 70000.
    uint64_t limit = body_length;
    if (response.stall_after) limit = std::min(limit, *response.stall_after);
    if (response.cut_after) limit = std::min(limit, *response.cut_after);
    if (response.body_file) {
      const int file = ::open(response.body_file->c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0) return;
      off_t offset = static_cast<off_t>(response.file_offset);
      uint64_t left = limit;
      while (left > 0) {
        const ssize_t n = ::sendfile(fd, file, &offset, std::min<uint64_t>(left, 1 << 20));
        if (n <= 0) break;
        left -= static_cast<uint64_t>(n);
      }
      ::close(file);
      // `left` counts down from the limit, not from the body length, so a cut the test asked for
      // is not blamed on the client.
      if (left > 0) note_cut();
    } else if (!send_all(fd, response.body.data(), limit)) {
      note_cut();
      return;
    }
    // Holds the connection open only if the stall point was what ended the sending. With
    // stall_after 1000 and a body of 500 the limit is 500, and the connection closes normally.
    if (response.stall_after && limit == *response.stall_after) {
      wait_stall(std::chrono::duration_cast<std::chrono::milliseconds>(kStallCap));
    }
  }
};

TestHttpServer::TestHttpServer(TestHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel pick a free one, so servers can run side by side. getsockname
  // below reads the choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (impl_->listen_fd < 0 ||
      ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe(impl_->stop_pipe) != 0) {
    throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  // Started last because the loop uses the listening socket and the stop pipe. The socket already
  // listens, so a client can connect as soon as the constructor returns.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stall_cv.notify_all();
  (void)::write(impl_->stop_pipe[1], "x", 1);
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // The threads are moved out and joined without the lock, because each worker takes the mutex
    // once more before it ends. A worker blocked on an open client connection holds up the join,
    // so clients should be done by now.
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

std::string TestHttpServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

size_t TestHttpServer::bodies_cut_by_client() const {
  std::unique_lock lock(impl_->mutex);
  // Waits for the workers to finish so that the count is final. A stalled answer has to be
  // released first, or this blocks until the stall runs out.
  impl_->idle_cv.wait(lock, [&] { return impl_->answered == impl_->accepted; });
  return impl_->cut_by_client;
}

std::vector<TestRequest> TestHttpServer::requests() const {
  // Returns a copy made under the lock, since workers may append to the log meanwhile.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void TestHttpServer::release_stalls() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->stall_generation;
  }
  impl_->stall_cv.notify_all();
}

TestResponse serve_bytes(const TestRequest& request, const std::string& content) {
  uint64_t first = 0;
  uint64_t count = 0;
  TestResponse response = range_answer(request, content.size(), first, count);
  response.body = content.substr(first, count);
  return response;
}

TestResponse serve_file(const TestRequest& request, const std::filesystem::path& file) {
  uint64_t first = 0;
  uint64_t count = 0;
  TestResponse response = range_answer(request, std::filesystem::file_size(file), first, count);
  // Only the path is stored; the file is opened when the body is sent, so it must still exist
  // then.
  response.body_file = file;
  response.file_offset = first;
  response.file_length = count;
  return response;
}

}  // namespace parlen::testing
