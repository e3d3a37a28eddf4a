// The Secret Service store against a real keyring daemon (GNOME Keyring) on a private session
// bus: what is stored comes back, replaced and removed, through a second store object as a
// later run of the program would see it; a locked keyring and one never made refuse a store
// that may not prompt at once. Skips when dbus-daemon or gnome-keyring-daemon is missing. Each
// test needs a process of its own, as CTest runs them: libsecret keeps its connection to the
// first session bus a process met.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/linux/secrets/libsecret_secret_store.h"
#include "tests/platform/linux/test_processes.h"
#include "tests/support/scratch_dir.h"

namespace parlen {
namespace {

using testing_processes::ChildProcess;
using testing_processes::on_path;

constexpr const char* kSchema = "com.parlen.desktop.Test";

class PrivateKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
      if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
    }
    std::filesystem::create_directory(dir_ / "home");
    ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0700), 0);
    // Set before the bus starts: the services it starts inherit its environment.
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    // No prompt may show on a display the test runs beside: these tests answer none.
    ::unsetenv("DISPLAY");
    const std::string socket = (dir_ / "bus").string();
    // The services the bus starts inherit its output: kept off the test's own, which the test
    // runner waits on, since a keyring daemon the bus started may outlive the test.
    bus_ = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket}, {},
                               (dir_ / "bus.out").string(), (dir_ / "bus.err").string());
    ASSERT_TRUE(bus_.has_value());
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(socket)) << "the session bus did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    // Unlocked before any client asks: a client that starts the keyring first gets a prompt
    // that cannot show, and the collection stays unusable. The daemon forks into the
    // background and ends with the bus.
    if (!unlock_at_start()) return;
    auto keyring = ChildProcess::start({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, "test");
    ASSERT_TRUE(keyring.has_value());
    ASSERT_EQ(keyring->wait(), 0) << "gnome-keyring-daemon --unlock failed";
  }
  // False: the bus starts the keyring daemon on the first call, and it has no keyring.
  virtual bool unlock_at_start() const { return true; }

  void TearDown() override { bus_.reset(); }

  parlen_test::ScratchDir scratch_{"keyring"};
  const std::filesystem::path& dir_ = scratch_.path();
  std::optional<ChildProcess> bus_;
};

TEST_F(PrivateKeyring, StoredSecretsComeBackReplacedAndRemoved) {
  auto store = make_libsecret_secret_store(kSchema, "Parlen test");
  auto empty = store->load_all();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  // An open default keyring takes secrets without a prompt being allowed, and with one.
  ASSERT_TRUE(store->store("openai", "sk-first", SecretPrompt::Never).ok());
  ASSERT_TRUE(
      store->store("anthropic", "sk-ant \xE2\x9C\x93", SecretPrompt::Allowed).ok());  // any UTF-8 text
  ASSERT_TRUE(store->store("openai", "sk-second", SecretPrompt::Never).ok());  // replaces, never duplicates

  auto later_run = make_libsecret_secret_store(kSchema, "Parlen test");
  auto loaded = later_run->load_all();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, (std::map<std::string, std::string>{{"anthropic", "sk-ant \xE2\x9C\x93"},
                                                         {"openai", "sk-second"}}));

  // Another schema's items are not this application's.
  auto other = make_libsecret_secret_store("com.example.Other", "Other");
  ASSERT_TRUE(other->store("openai", "not ours", SecretPrompt::Allowed).ok());
  EXPECT_EQ(later_run->load_all()->at("openai"), "sk-second");

  ASSERT_TRUE(later_run->remove("openai").ok());
  ASSERT_TRUE(later_run->remove("never-stored").ok());
  auto after_remove = store->load_all();
  ASSERT_TRUE(after_remove.ok()) << after_remove.error();
  EXPECT_EQ(*after_remove, (std::map<std::string, std::string>{{"anthropic", "sk-ant \xE2\x9C\x93"}}));
}

// A locked keyring hands out nothing and takes nothing without the user: reading and a store
// that may not prompt answer at once with why, and what it holds stays.
TEST_F(PrivateKeyring, ALockedKeyringIsNeitherReadNorWrittenWithoutAPrompt) {
  auto store = make_libsecret_secret_store(kSchema, "Parlen test");
  ASSERT_TRUE(store->store("openai", "sk-before", SecretPrompt::Never).ok());
  auto locked =
      ChildProcess::start({"dbus-send", "--session", "--dest=org.freedesktop.secrets", "--print-reply",
                           "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                           "array:objpath:/org/freedesktop/secrets/collection/login"},
                          "test");
  ASSERT_TRUE(locked.has_value());
  ASSERT_EQ(locked->wait(), 0);
  auto loaded = store->load_all();
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("locked"), std::string::npos) << loaded.error();
  auto stored = store->store("openai", "sk-after", SecretPrompt::Never);
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().find("the keyring is locked"), std::string::npos) << stored.error();
  EXPECT_EQ(stored.error().find("sk-after"), std::string::npos);
}

// A Secret Service with no keyring yet (nothing unlocked it at login): a store that may not
// prompt says so at once instead of asking for a password for a new keyring.
class KeyringNeverMade : public PrivateKeyring {
 protected:
  bool unlock_at_start() const override { return false; }
};

TEST_F(KeyringNeverMade, AStoreWithoutAPromptSaysThereIsNoKeyring) {
  auto store = make_libsecret_secret_store(kSchema, "Parlen test");
  auto loaded = store->load_all();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded->empty());
  auto stored = store->store("openai", "sk-nowhere", SecretPrompt::Never);
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().find("there is no default keyring"), std::string::npos) << stored.error();
  EXPECT_TRUE(store->load_all()->empty());
}

}  // namespace
}  // namespace parlen
