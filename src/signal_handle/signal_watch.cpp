/*
 * Carries signals from a handler to a waiting thread through file-level atomics and a pipe.
 * on_signal sets the signal's flag and writes a byte to wake_write; wait_batch polls the pipe,
 * empties it and turns the flags into a batch. A second pipe carries the request to stop. create
 * fills wake_write before it installs the handler, and the destructor withdraws it before closing
 * the pipes.
 */
#include "src/signal_handle/signal_watch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace parlen {

namespace {

constexpr int kSignals[] = {SIGUSR1, SIGUSR2};  // ascending: the order of a batch

std::atomic<int> wake_write{-1};
std::atomic<bool> arrived[2];

sigset_t remote_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : kSignals) sigaddset(&set, number);
  return set;
}

// Async-signal-safe: an atomic flag and one byte into a non-blocking pipe.
void on_signal(int number) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved_errno = errno;
  // The flag is set before the byte goes out, so a woken thread finds it. If the pipe is full the
  // write fails, but the bytes already in it wake the reader.
  arrived[number == SIGUSR2 ? 1 : 0].store(true);
  const int fd = wake_write.load();
  if (fd >= 0) [[maybe_unused]]
    ssize_t written = write(fd, "s", 1);
  errno = saved_errno;
}

std::string errno_text() {
  return std::strerror(errno);
}

}  // namespace

void block_remote_signals() {
  const sigset_t set = remote_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<SignalWatch>> SignalWatch::create() {
  int wake[2], closing[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
    return make_error(fmt::format("pipe failed: {}", errno_text()));
  if (pipe2(closing, O_NONBLOCK | O_CLOEXEC) != 0) {
    ::close(wake[0]);
    ::close(wake[1]);
    return make_error(fmt::format("pipe failed: {}", errno_text()));
  }
  wake_write = wake[1];
  struct sigaction action {};
  action.sa_handler = &on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int number : kSignals) {
    if (sigaction(number, &action, nullptr) != 0)
      return make_error(fmt::format("sigaction({}) failed: {}", number, errno_text()));
  }
  return std::unique_ptr<SignalWatch>(new SignalWatch(wake[0], closing[0], closing[1]));
}

SignalWatch::~SignalWatch() {
  const int write_end = wake_write.exchange(-1);
  ::close(wake_read_);
  if (write_end >= 0) ::close(write_end);
  ::close(close_read_);
  ::close(close_write_);
}

std::optional<std::vector<int>> SignalWatch::wait_batch() {
  // The waiting thread is the one that takes the signals.
  const sigset_t set = remote_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {close_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // poll ends with EINTR after a handler has run, even with SA_RESTART.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents) return std::nullopt;
    char drained[64];
    // Emptied before the flags are read: a signal landing in between leaves its byte behind, so
    // the next poll returns at once.
    while (read(wake_read_, drained, sizeof drained) > 0) {
    }
    std::vector<int> batch;
    for (size_t i = 0; i < 2; ++i)
      if (arrived[i].exchange(false)) batch.push_back(kSignals[i]);
    // Empty when an earlier round already took the flag and only its byte was left; the wait goes
    // on.
    if (!batch.empty()) return batch;
  }
}

void SignalWatch::close() {
  // This byte is not read anywhere, so the pipe stays readable and later waits end too.
  [[maybe_unused]] ssize_t written = write(close_write_, "c", 1);
}

}  // namespace parlen
