// The socket transport of the single instance: forwarding, a stale socket, and requests from
// another user, which are ignored.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/linux/single_instance/single_instance_linux.h"

namespace parlen::platform::single_instance {
namespace {

namespace fs = std::filesystem;

class SocketInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/parlen-instance-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    chmod(root_.c_str(), 0700);
    socket_ = root_ / "app.sock";
  }
  void TearDown() override { fs::remove_all(root_); }

  SecondStartHandler recorder() {
    return [this](const std::vector<std::string>& arguments, const std::string& cwd) {
      std::lock_guard lock(mutex_);
      received_.push_back(arguments);
      cwd_ = cwd;
      arrived_.notify_all();
    };
  }

  fs::path root_, socket_;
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

  auto second = claim_or_forward_socket(socket_, {"parlen", "--toggle-transcription"}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->claim);
  EXPECT_EQ(second->forwarded_exit_status, 0);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(received_, (std::vector<std::vector<std::string>>{{"parlen", "--toggle-transcription"}}));
  EXPECT_EQ(cwd_, fs::current_path().string());
}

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
  EXPECT_FALSE(second->claim);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(received_.empty());
}

TEST_F(SocketInstance, TheSocketFolderMustBeThisUsersOwnAndClosed) {
  const fs::path open_folder = root_ / "open";
  fs::create_directory(open_folder);
  chmod(open_folder.c_str(), 0755);
  setenv("XDG_RUNTIME_DIR", open_folder.c_str(), 1);
  EXPECT_FALSE(instance_socket_path("com.parlen.desktop"));
  chmod(open_folder.c_str(), 0700);
  auto path = instance_socket_path("com.parlen.desktop");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, open_folder / "com.parlen.desktop.sock");
}

}  // namespace
}  // namespace parlen::platform::single_instance
