#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "src/portable/app_dirs.h"

namespace parlen {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(AppDirs, FoldersFollowTheEnvironment) {
  struct Case {
    const char* home;
    const char* xdg_data_home;
    const char* hf_home;
    const char* data;
    const char* hub;
  };
  const Case cases[] = {
      {"/home/u", nullptr, nullptr, "/home/u/.local/share/com.parlen.desktop",
       "/home/u/.cache/huggingface/hub"},
      {"/home/u", "/xdg", nullptr, "/xdg/com.parlen.desktop", "/home/u/.cache/huggingface/hub"},
      // A relative or empty XDG_DATA_HOME is ignored, as the XDG rules say.
      {"/home/u", "rel/dir", nullptr, "/home/u/.local/share/com.parlen.desktop",
       "/home/u/.cache/huggingface/hub"},
      {"/home/u", "", "/models/hf", "/home/u/.local/share/com.parlen.desktop", "/models/hf/hub"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HF_HOME", c.hf_home);
    EXPECT_EQ(platform_app_data_dir().value(), c.data);
    EXPECT_EQ(resolve_app_data_dir().value(), c.data);  // portable mode is off here
    EXPECT_EQ(resolve_app_log_dir().value(), std::string(c.data) + "/logs");
    EXPECT_EQ(app_log_dir().value(), std::string(c.data) + "/logs");
    EXPECT_EQ(model_hub_cache_dir().value(), c.hub);
    EXPECT_EQ(webview_data_dir(), std::nullopt);
  }
}

TEST(AppDirs, HomeFallsBackToTheAccountDatabase) {
  ScopedEnv env;
  env.set("HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  auto home = home_dir();
  ASSERT_TRUE(home.ok()) << home.error();  // every test account has an entry
  EXPECT_TRUE(home->is_absolute());
  EXPECT_EQ(platform_app_data_dir().value(), *home / ".local/share/com.parlen.desktop");
}

// Run from the build, resources come from the build tree, which holds the source tree's files
// and the voice model from the dependency cache.
TEST(AppDirs, ResourceRootHoldsTheBuildTreesResources) {
  const std::filesystem::path resources = resource_root() / "resources";
  EXPECT_NE(resources, std::filesystem::path(PARLEN_RESOURCES_DIR));
  for (const char* file : {"pop_start.wav", "marimba_stop.wav", "models/silero_vad_v4.onnx"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(std::filesystem::is_regular_file(resources / file));
  }
}

// Which copy of the resources a program reads, by where it lies. An installed program reads
// its own prefix even when that lacks the folder: nothing falls back to a build tree.
TEST(AppDirs, ResourceRootFollowsWhereTheProgramLies) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> executable;
    std::filesystem::path root;
  };
  const std::filesystem::path build = "/srv/parlen/build";
  const Case cases[] = {
      {"the build tree's parlen", build / "src/parlen", build},
      {"a test program deeper in the build tree", build / "tests/src/portable/portable_test", build},
      {"installed under /usr", "/usr/bin/parlen", "/usr/share/parlen"},
      {"installed in a home prefix", "/home/u/.local/bin/parlen", "/home/u/.local/share/parlen"},
      {"a sibling folder whose name begins like the build tree's", "/srv/parlen/build-asan/src/parlen",
       "/srv/parlen/build-asan/share/parlen"},
      {"the source tree above the build tree", "/srv/parlen/parlen", "/srv/share/parlen"},
      {"an unknown executable path", std::nullopt, build},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resource_root_for(c.executable, build), c.root);
  }
  // The build tree named with a closing separator is the same tree.
  EXPECT_EQ(resource_root_for(build / "src/parlen", "/srv/parlen/build/"), "/srv/parlen/build/");
}

}  // namespace
}  // namespace parlen
