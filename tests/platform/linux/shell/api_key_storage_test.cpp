// Where the real parlen keeps an API key it finds in the clear in its settings file, on a private
// desktop with a Secret Service (GNOME Keyring) of its own: moved into an open keyring and out
// of the file; and, where the keyring would first ask the user for a password (no keyring was
// ever made), the start shows its window without asking, and the key leaves the file all the
// same, kept for this run only. The bytes of the file and what the keyring holds tell.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>

#include "tests/platform/linux/shell/parlen_on_desktop.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "sk-in-the-clear-7d41";

class ApiKeyStorage : public ParlenOnDesktop {
 protected:
  ApiKeyStorage() : ParlenOnDesktop({.services_see_display = true}) {}
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start";
    for (const char* program : {"/usr/bin/gnome-keyring-daemon", "/usr/libexec/gcr-prompter"})
      if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
    write_settings(
        std::string(R"({"settings": {"onboarding_completed": true, "show_whats_new_on_update": false,)") +
            R"( "post_process_api_keys": {"openai": ")" + kKey + R"("}}})",
        true);
  }
  // Unlocks (and so makes) the login keyring before any client asks, as a login does.
  void log_in_to_the_keyring() {
    auto [status, out] =
        session_.run({"sh", "-c", "echo -n pw | gnome-keyring-daemon --unlock --components=secrets"},
                     {{"DISPLAY", session_.display()}});
    ASSERT_EQ(status, 0) << out;
  }
  void start() {
    parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
    ASSERT_TRUE(wait_count("Main page painted", 1)) << read_file(session_.root() / "parlen.err") << log();
  }
  std::string settings_bytes() const { return read_file(data() / "settings_store.json"); }
  // A prompt of the keyring on this desktop's display.
  bool prompt_shown() {
    return session_.run({"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"}).first == 0;
  }
  // What the keyring holds for the application ("name=value" lines), read as a later run of
  // it would; the exit status and the lines.
  std::pair<int, std::string> keyring() { return session_.run({KEYRING_CLIENT, "load"}); }
};

TEST_F(ApiKeyStorage, AClearKeyMovesIntoAnOpenKeyringAndOutOfTheFile) {
  log_in_to_the_keyring();
  start();
  EXPECT_TRUE(wait_until([&] { return settings_bytes().find(kKey) == std::string::npos; }))
      << settings_bytes();
  EXPECT_EQ(keyring(), std::make_pair(0, std::string("openai=") + kKey + "\n"));
  EXPECT_EQ(count("could not be saved to the keyring"), 0u) << log();
  EXPECT_EQ(log().find(kKey), std::string::npos);
}

TEST_F(ApiKeyStorage, AKeyringThatWouldPromptNeitherHoldsTheStartNorGetsTheKeyUnasked) {
  start();
  EXPECT_FALSE(prompt_shown());
  EXPECT_TRUE(wait_count("could not be saved to the keyring", 1)) << log();
  EXPECT_TRUE(wait_until([&] { return settings_bytes().find(kKey) == std::string::npos; }))
      << settings_bytes();
  EXPECT_EQ(log().find(kKey), std::string::npos);
  EXPECT_FALSE(prompt_shown());
  EXPECT_EQ(waitpid(parlen_, nullptr, WNOHANG), 0) << "parlen ended";

  // The keyring would have asked: a store allowed to prompt brings up its password dialog.
  // Closing the dialog declines; nothing was stored.
  auto stored = std::async(std::launch::async, [&] {
    return session_.run({KEYRING_CLIENT, "store", "probe", "x"});
  });
  ASSERT_TRUE(wait_until([&] { return prompt_shown(); })) << "no prompt came up";
  EXPECT_EQ(session_
                .run({"sh", "-c",
                      "for w in $(xdotool search --class gcr-prompter); do xdotool windowclose $w; done"})
                .first,
            0);
  EXPECT_NE(stored.get().first, 0);
  EXPECT_EQ(keyring().second, "");
}

}  // namespace
}  // namespace parlen::testing
