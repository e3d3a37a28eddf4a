// The socket transport of the single instance: forwarding, a stale socket, and requests from
// another user, which are ignored.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/single_instance/single_instance_linux.h"
#include "tests/support/scratch_dir.h"

namespace parlen::platform::single_instance {
namespace {

namespace fs = std::filesystem;

// Gives each test a socket path in a scratch folder and a record of what the running instance was
// handed. The handler is called from the instance's side while the test goes on, so tests lock
// mutex_ before they read received_ or cwd_.
class SocketInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(root_.c_str(), 0700);
    socket_ = root_ / "app.sock";
  }

  // The handler refers to this fixture, so the claim holding it must end before the fixture does;
  // the tests keep their claims in local variables.
  SecondStartHandler recorder() {
    return [this](const std::vector<std::string>& arguments, const std::string& cwd) {
      std::lock_guard lock(mutex_);
      received_.push_back(arguments);
      cwd_ = cwd;
      arrived_.notify_all();
    };
  }

  parlen_test::ScratchDir scratch_{"instance"};
  // Bound to a path inside scratch_, which therefore has to be declared first.
  const fs::path& root_ = scratch_.path();
  fs::path socket_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<std::string>> received_;
  std::string cwd_;
};

TEST_F(SocketInstance, ALaterStartHandsItsArgumentsToTheFirst) {
  auto first = claim_or_forward_socket(socket_, {"parlen"}, recorder());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->claim);
  EXPECT_EQ(fs::status(socket_).permissions() & fs::perms::all, fs::perms::owner_all);

  // No handler is passed, since this start is expected to forward and not to serve.
  auto second = claim_or_forward_socket(socket_, {"parlen", "--toggle-transcription"}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->claim);
  EXPECT_EQ(second->forwarded_exit_status, 0);
  std::lock_guard lock(mutex_);
  // Read without waiting, so the handler must have run by the time the forwarding call returned.
  // The first start's own arguments are not reported.
  EXPECT_EQ(received_, (std::vector<std::vector<std::string>>{{"parlen", "--toggle-transcription"}}));
  EXPECT_EQ(cwd_, fs::current_path().string());
}

// A plain file takes the place of the leftover socket: the path exists but nobody listens behind
// it.
TEST_F(SocketInstance, ASocketLeftBehindIsTakenOver) {
  { std::ofstream(socket_) << "stale"; }
  auto claimed = claim_or_forward_socket(socket_, {"parlen"}, recorder());
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->claim);
}

TEST_F(SocketInstance, AnotherUsersRequestIsIgnored) {
  // The running instance accepts only a user this test process is not.
  auto first = claim_or_forward_socket(socket_, {"parlen"}, recorder(), getuid() + 1);
  ASSERT_TRUE(first && first->claim);
  auto second = claim_or_forward_socket(socket_, {"parlen", "--cancel"}, nullptr);
  ASSERT_TRUE(second);
  // The ignored start must not claim the socket either, as the first instance is still running.
  EXPECT_FALSE(second->claim);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(received_.empty());
}

TEST_F(SocketInstance, TheSocketFolderMustBeThisUsersOwnAndClosed) {
  const fs::path open_folder = root_ / "open";
  fs::create_directory(open_folder);
  // Set explicitly, because the mode create_directory gives depends on the umask.
  chmod(open_folder.c_str(), 0755);
  setenv("XDG_RUNTIME_DIR", open_folder.c_str(), 1);
  EXPECT_FALSE(instance_socket_path("com.parlen.desktop"));
  chmod(open_folder.c_str(), 0700);
  auto path = instance_socket_path("com.parlen.desktop");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, open_folder / "com.parlen.desktop.sock");
}

TEST_F(SocketInstance, WithoutARuntimeFolderTheSocketIsInAPrivateFolderOfTheUsersCache) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the pointer from getenv may not outlive the changes to the environment below.
  const std::string saved = runtime ? runtime : "";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  auto path = instance_socket_path("com.parlen.desktop");
  // The environment is put back before the first assertion, so a failure here does not leak into
  // later tests.
  if (runtime) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, root_ / "cache" / "com.parlen.desktop" / "instance" / "com.parlen.desktop.sock");
  struct stat info {};
  // The test never made this folder, so its presence shows that asking for the path creates it.
  // lstat does not follow links, so a symbolic link would fail the directory check.
  ASSERT_EQ(lstat(path->parent_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, getuid());
}

// A client that sends its request a byte at a time holds no later start back, and is dropped
// once its time is up.
TEST_F(SocketInstance, ATricklingClientHoldsNoOtherStartAndIsCutOff) {
  auto first = claim_or_forward_socket(socket_, {"parlen"}, recorder());
  ASSERT_TRUE(first && first->claim);

  // Shared between the trickling thread and the test's own, hence atomic.
  std::atomic<bool> first_byte_sent{false};
  std::atomic<bool> cut_off{false};
  std::atomic<bool> finished_trickling{false};
  std::thread trickler([&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied, so the zero from the initialisation always ends the
    // path.
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The JSON is complete after 46 bytes; the 400 spaces, at 300 ms each, keep the client sending
    // for another 120 seconds.
    const std::string request = R"({"args": ["parlen", "--trickled"], "cwd": "/"})" + std::string(400, ' ');
    // At most two minutes of trickling; the instance ends it long before.
    for (size_t i = 0; i < request.size(); ++i) {
      // Without MSG_NOSIGNAL, writing after the instance hung up would raise SIGPIPE and end the
      // test process instead of returning an error.
      if (send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) {
        cut_off = true;
        break;
      }
      first_byte_sent = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    finished_trickling = !cut_off;
    close(fd);
  });
  while (!first_byte_sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Starts only once the first byte is out, so the instance already has the slow connection when
  // this one arrives.
  auto second = claim_or_forward_socket(socket_, {"parlen", "--toggle-transcription"}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->claim);
  // Served while the trickling client was still sending.
  EXPECT_FALSE(finished_trickling);
  // cut_off has its final value only when the thread has ended, and the thread uses this
  // function's variables by reference.
  trickler.join();
  EXPECT_TRUE(cut_off);
  std::lock_guard lock(mutex_);
  // The trickled request must not show up, even though its JSON may have arrived whole before the
  // cut.
  EXPECT_EQ(received_, (std::vector<std::vector<std::string>>{{"parlen", "--toggle-transcription"}}));
}

}  // namespace
}  // namespace parlen::platform::single_instance
