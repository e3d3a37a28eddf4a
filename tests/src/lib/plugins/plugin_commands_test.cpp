/*
 * Checks the helpers behind the page plugins, which pick a language tag, vet a URL and confine a
 * path to a folder, then sends a dialog command through PluginHost. The helpers are called
 * directly and return their result; the dialog's answer arrives through a callback, after the fake
 * shell's queue has been drained.
 */
#include "src/lib/plugins/plugin_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/fake/shell/fake_shell.h"
#include "src/app/in_memory_app_handle.h"
#include "tests/support/scratch_dir.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;

TEST(PluginCommands, LocalesBecomeLanguageTags) {
  // Encoding and modifier are cut off and the underscore becomes a hyphen, so de_DE@euro gives
  // de-DE. C and POSIX name no language and give no tag.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"zh_TW.UTF-8", "zh-TW"}, {"en_US.UTF-8", "en-US"},  {"de_DE@euro", "de-DE"}, {"fr", "fr"},
      {"C", std::nullopt},      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [posix, tag] : cases) EXPECT_EQ(bcp47_locale(posix), tag) << posix;
}

TEST(PluginCommands, OnlyMailTelephoneAndWebAddressesOpen) {
  for (const char* url : {"https://example.org", "http://x", "mailto:a@b", "tel:123"})
    EXPECT_TRUE(opener_allows_url(url)) << url;
  // The scheme is matched by case: HTTPS is refused though the lower-case spelling opens.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", ""})
    EXPECT_FALSE(opener_allows_url(url)) << url;
}

class PathScope : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data/recordings/.hidden");
    std::ofstream(root_ / "data/recordings/a.wav") << "wav";
    std::ofstream(root_ / "data/recordings/.hidden/b.wav") << "wav";
    std::ofstream(root_ / "data/settings_store.json") << "{}";
    // The link lies inside recordings but leads to the settings file outside it, so a check of the
    // spelling alone would let it through.
    fs::create_symlink(root_ / "data/settings_store.json", root_ / "data/recordings/link.wav");
  }
  parlen_test::ScratchDir scratch_{"scope"};
  // Initialised from scratch_, so it must stay declared after it.
  const fs::path root_ = scratch_.path();
};

TEST_F(PathScope, FilesInsideTheFolderAreReadAndNothingOutside) {
  const fs::path recordings = root_ / "data/recordings";
  for (const fs::path& inside : {recordings / "a.wav", recordings / ".hidden/b.wav"})
    EXPECT_TRUE(path_within(inside, recordings)) << inside;
  // Refused too are the folder itself and a relative path, even one that reads like a file in the
  // folder.
  for (const fs::path& outside :
       {recordings / "../settings_store.json", recordings / "link.wav", root_ / "data/settings_store.json",
        fs::path("/etc/passwd"), recordings, fs::path("recordings/a.wav")}) {
    auto refused = path_within(outside, recordings);
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error(), "forbidden path: " + outside.string());
  }
}

// The page's question reaches a native dialog over its window, and the user's choice is the
// answer; without a desktop shell the call is refused instead of left waiting.
TEST(PluginCommands, AskShowsANativeQuestionAndAnswersTheChoice) {
  auto app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{});
  EventListeners listeners;
  PluginHost host(listeners, {});
  auto ask = [&](nlohmann::json args) {
    // Held by shared pointer because the reply can come after ask has returned; the callback keeps
    // its own copy.
    auto answer = std::make_shared<std::optional<std::pair<bool, nlohmann::ordered_json>>>();
    host.handle(
        Invoke{.app = app,
               .window_label = "main",
               .command = "plugin:dialog|ask",
               .body = std::move(args),
               .reply = std::make_shared<ReplyHandle>([answer](bool ok, const nlohmann::ordered_json& value) {
                 *answer = std::pair{ok, value};
               })});
    return answer;
  };
  // The %s must reach the dialog as plain text, unformatted.
  const nlohmann::json question = {{"message", "Delete %s model?"}, {"title", "Delete"}, {"kind", "warning"}};

  auto refused = ask(question);
  ASSERT_TRUE(refused->has_value());
  EXPECT_FALSE((*refused)->first);
  EXPECT_EQ((*refused)->second, "dialogs need the desktop shell");

  auto shell = std::make_shared<platform::shell::FakeShell>();
  app->manage<platform::shell::Shell>(shell);
  for (bool yes : {true, false}) {
    shell->set_ask_answer(yes);
    auto answer = ask(question);
    EXPECT_FALSE(answer->has_value());  // asked on the main thread
    // Runs the queued question, which is when the reply is sent.
    shell->drain();
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE((*answer)->first);
    EXPECT_EQ((*answer)->second, yes);
  }
  ASSERT_EQ(shell->asked().size(), 2u);
  EXPECT_EQ(shell->asked()[0].parent_label, "main");
  EXPECT_EQ(shell->asked()[0].message, "Delete %s model?");
  EXPECT_EQ(shell->asked()[0].title, "Delete");
  EXPECT_EQ(shell->asked()[0].kind, platform::shell::DialogKind::Warning);

  auto missing = ask({{"title", "x"}});
  ASSERT_TRUE(missing->has_value());
  EXPECT_FALSE((*missing)->first);
}

}  // namespace
}  // namespace parlen
