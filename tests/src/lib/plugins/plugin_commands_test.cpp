#include "src/lib/plugins/plugin_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace parlen {
namespace {

namespace fs = std::filesystem;

TEST(PluginCommands, LocalesBecomeLanguageTags) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"zh_TW.UTF-8", "zh-TW"}, {"en_US.UTF-8", "en-US"},  {"de_DE@euro", "de-DE"}, {"fr", "fr"},
      {"C", std::nullopt},      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [posix, tag] : cases) EXPECT_EQ(bcp47_locale(posix), tag) << posix;
}

TEST(PluginCommands, OnlyMailTelephoneAndWebAddressesOpen) {
  for (const char* url : {"https://example.org", "http://x", "mailto:a@b", "tel:123"})
    EXPECT_TRUE(opener_allows_url(url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", ""})
    EXPECT_FALSE(opener_allows_url(url)) << url;
}

class PathScope : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/parlen-scope-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "data/recordings/.hidden");
    std::ofstream(root_ / "data/recordings/a.wav") << "wav";
    std::ofstream(root_ / "data/recordings/.hidden/b.wav") << "wav";
    std::ofstream(root_ / "data/settings_store.json") << "{}";
    fs::create_symlink(root_ / "data/settings_store.json", root_ / "data/recordings/link.wav");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PathScope, FilesInsideTheFolderAreReadAndNothingOutside) {
  const fs::path recordings = root_ / "data/recordings";
  for (const fs::path& inside : {recordings / "a.wav", recordings / ".hidden/b.wav"})
    EXPECT_TRUE(path_within(inside, recordings)) << inside;
  for (const fs::path& outside :
       {recordings / "../settings_store.json", recordings / "link.wav", root_ / "data/settings_store.json",
        fs::path("/etc/passwd"), recordings, fs::path("recordings/a.wav")}) {
    auto refused = path_within(outside, recordings);
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error(), "forbidden path: " + outside.string());
  }
}

}  // namespace
}  // namespace parlen
