/*
 * Checks which paths the deletion helpers and the hub-cache lookup accept and which they refuse.
 * The first two tests work on path text alone. The others share a temporary folder, which serves
 * as the deletion base with a file outside it, as a place for ref files, or, through HF_HOME, as
 * the hub cache.
 */
#include "src/managers/model/safe_paths.h"

#include <gtest/gtest.h>

#include "src/managers/model/hf_cache.h"
#include "tests/src/managers/model/model_test_env.h"
#include "tests/support/env_override.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

TEST(SafePathsTest, StrictlyInsideComparesComponents) {
  struct Case {
    const char* base;
    const char* target;
    bool inside;
  };
  // "/a/models-old/x" begins with the text "/a/models" but is not inside it, since the component
  // "models-old" differs from "models". The base does not count as inside itself.
  for (const auto& c : {Case{"/a/models", "/a/models/x", true}, Case{"/a/models", "/a/models/x/y", true},
                        Case{"/a/models", "/a/models", false}, Case{"/a/models", "/a/models-old/x", false},
                        Case{"/a/models", "/a", false}, Case{"/a/models", "/b/models/x", false}}) {
    EXPECT_EQ(is_strictly_inside(c.base, c.target), c.inside) << c.base << " " << c.target;
  }
}

TEST(SafePathsTest, PlainRelativePaths) {
  EXPECT_TRUE(is_plain_relative_path("a.gguf"));
  EXPECT_TRUE(is_plain_relative_path("bundle/a.gguf"));
  // Refused are the empty path, absolute paths, and "." or ".." as a component in any position,
  // even where the path would end up inside again.
  for (const char* bad : {"", "/etc/passwd", "../a", "a/../../b", "./a", "a/."}) {
    EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
  }
}

class SafeRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("safe_rm_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "base");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(SafeRemovalTest, RefusesEverythingOutsideTheBase) {
  write_text(root_ / "outside.txt", "x");
  write_text(root_ / "base" / "inside.txt", "x");
  // The link leads back above the base, so base/up/outside.txt looks inside by its text but
  // resolves to the outside file.
  fs::create_directory_symlink(root_, root_ / "base" / "up");
  EXPECT_FALSE(remove_file_within(root_ / "base", root_ / "outside.txt").ok());
  EXPECT_FALSE(remove_file_within(root_ / "base", root_ / "base" / ".." / "outside.txt").ok());
  EXPECT_FALSE(remove_file_within(root_ / "base", root_ / "base" / "up" / "outside.txt").ok());
  EXPECT_FALSE(remove_all_within(root_ / "base", root_ / "base").ok());
  // The trailing dot names the base itself. Accepting it would delete the whole base.
  EXPECT_FALSE(remove_all_within(root_ / "base", root_ / "base" / ".").ok());
  EXPECT_TRUE(fs::exists(root_ / "outside.txt"));

  EXPECT_TRUE(remove_file_within(root_ / "base", root_ / "base" / "inside.txt").ok());
  EXPECT_FALSE(fs::exists(root_ / "base" / "inside.txt"));
  // The link itself lies inside: removing it leaves what it points to.
  EXPECT_TRUE(remove_all_within(root_ / "base", root_ / "base" / "up").ok());
  EXPECT_TRUE(fs::exists(root_ / "outside.txt"));
}

TEST_F(SafeRemovalTest, CommitIdsMustBeOneHexComponent) {
  struct Case {
    const char* content;
    std::optional<std::string> commit;
  };
  // Blanks and line ends around the id are trimmed, and the case of the digits is kept. A blank
  // inside, a slash or a letter beyond f, as in "main", makes the whole content invalid.
  for (const auto& c : {Case{"0123abcdef\n", "0123abcdef"}, Case{"  ABCDEF12  \r\n", "ABCDEF12"},
                        Case{"../../etc", std::nullopt}, Case{"abc/def", std::nullopt},
                        Case{"", std::nullopt}, Case{"main", std::nullopt}, Case{"abc def", std::nullopt}}) {
    write_text(root_ / "ref", c.content);
    EXPECT_EQ(read_commit_id(root_ / "ref"), c.commit) << c.content;
  }
  EXPECT_FALSE(read_commit_id(root_ / "missing").has_value());
}

TEST_F(SafeRemovalTest, SnapshotPathBuildsTheRepositoryFolderFromItsId) {
  // The cache is expected in the "hub" folder below HF_HOME, which is why the repository is built
  // there.
  const parlen_test::EnvOverride hf_home("HF_HOME", root_.string());
  const fs::path repo = root_ / "hub" / "models--org--name";
  write_text(repo / "refs" / "main", "abc123\n");
  write_text(repo / "snapshots" / "abc123" / "sub" / "f.gguf", "x");
  EXPECT_EQ(hf_repo_folder_name("org/name"), "models--org--name");
  EXPECT_EQ(hf_repo_id_from_folder_name("models--org--name"), "org/name");
  EXPECT_FALSE(hf_repo_id_from_folder_name("datasets--org--name").has_value());
  EXPECT_EQ(hf_cache_snapshot_path("org/name", "sub/f.gguf", "main"),
            repo / "snapshots" / "abc123" / "sub" / "f.gguf");
  EXPECT_FALSE(hf_cache_snapshot_path("org/name", "../f.gguf", "main").has_value());
  // refs/../refs/main would reach the ref file that exists, so the refusal has to come from the
  // form of the revision, not from a failed read.
  EXPECT_FALSE(hf_cache_snapshot_path("org/name", "sub/f.gguf", "../refs/main").has_value());
  EXPECT_FALSE(hf_cache_snapshot_path("org/name", "missing.gguf", "main").has_value());
}

TEST_F(SafeRemovalTest, SnapshotLookupReadsEachRefFileOnce) {
  const parlen_test::EnvOverride hf_home("HF_HOME", root_.string());
  const fs::path repo = root_ / "hub" / "models--org--name";
  write_text(repo / "refs" / "main", "abc123\n");
  write_text(repo / "snapshots" / "abc123" / "q4.gguf", "x");
  write_text(repo / "snapshots" / "abc123" / "q8.gguf", "x");

  HfSnapshotLookup lookup;
  EXPECT_EQ(lookup.find("org/name", "q4.gguf", "main"), repo / "snapshots" / "abc123" / "q4.gguf");
  // The lookup object remembers the commit id of the ref from its first call. Only the ref is
  // remembered: a file missing from the snapshot is still reported as absent.
  fs::remove(repo / "refs" / "main");  // a second read of the ref would now fail
  EXPECT_EQ(lookup.find("org/name", "q8.gguf", "main"), repo / "snapshots" / "abc123" / "q8.gguf");
  EXPECT_FALSE(lookup.find("org/name", "missing.gguf", "main").has_value());
  EXPECT_FALSE(hf_cache_snapshot_path("org/name", "q8.gguf", "main").has_value());  // a new pass reads afresh
}

}  // namespace
}  // namespace parlen
