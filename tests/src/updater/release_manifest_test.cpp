/*
 * Checks the two pure steps behind an update check: ordering version strings, and picking one
 * target's package out of a release manifest. Both work on literal text, so no server is needed.
 */
#include "src/updater/release_manifest.h"

#include <gtest/gtest.h>

namespace parlen::updater {
namespace {

TEST(ReleaseManifest, VersionsCompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    // Empty when the versions cannot be compared: "1.0" lacks a part, "01.0.0" has a leading zero
    // and "1.0.0-" has an empty pre-release.
    std::optional<int> order;
  };
  // Numeric parts compare as numbers, so 0.10.0 is above 0.9.0 and beta.2 below beta.11. A
  // pre-release sorts before its release, and build metadata does not count.
  const Case cases[] = {
      {"0.3.2", "0.3.1", 1},
      {"0.3.1", "0.3.1", 0},
      {"0.2.9", "0.3.1", -1},
      {"0.10.0", "0.9.0", 1},
      {"v1.0.0", "1.0.0", 0},
      {"1.0.0-beta", "1.0.0", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
      {"1.0.0-", "1.0.0", std::nullopt},
      {"one", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    auto order = compare_versions(c.a, c.b);
    // Only the sign of the result matters, so any negative or positive value is reduced to -1 or 1
    // before the comparison.
    if (order) *order = *order < 0 ? -1 : (*order > 0 ? 1 : 0);
    EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
  }
}

TEST(ReleaseManifest, PackageForThisTarget) {
  // The manifest lists two targets, and the address and signature must both come from the entry
  // for the target asked for.
  auto per_platform = parse_release_manifest(
      R"({"version":"0.4.0","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{
          "darwin-aarch64":{"url":"https://h/mac","signature":"m"},
          "linux-x86_64":{"url":"https://h/linux","signature":"s"}}})",
      "linux-x86_64");
  ASSERT_TRUE(per_platform) << per_platform.error();
  EXPECT_EQ(per_platform->url, "https://h/linux");
  EXPECT_EQ(per_platform->signature, "s");
  EXPECT_EQ(per_platform->notes, "n");
  EXPECT_EQ(per_platform->pub_date, "2026-12-01T00:00:00Z");

  // A manifest without "platforms" describes one package at its top level, which is then taken for
  // the given target.
  auto top_level =
      parse_release_manifest(R"({"version":"0.4.0","url":"https://h/p","signature":"s"})", "linux-x86_64");
  ASSERT_TRUE(top_level) << top_level.error();
  EXPECT_EQ(top_level->url, "https://h/p");

  // Each body is paired with a part of the error it must give. A "platforms" object without this
  // target is an error of its own, distinct from a package that lacks its signature.
  const std::pair<const char*, const char*> refused[] = {
      {"[]", "not a JSON object"},
      {"{", "not a JSON object"},
      {R"({"url":"u","signature":"s"})", "no valid version"},
      {R"({"version":"soon","url":"u","signature":"s"})", "no valid version"},
      {R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       "no package for linux-x86_64"},
      {R"({"version":"1.0.0","platforms":[]})", "platforms are not an object"},
      {R"({"version":"1.0.0","url":"u"})", "no package address and signature"},
  };
  for (const auto& [body, error] : refused) {
    auto manifest = parse_release_manifest(body, "linux-x86_64");
    ASSERT_FALSE(manifest) << body;
    EXPECT_NE(manifest.error().find(error), std::string::npos) << body << ": " << manifest.error();
  }
}

}  // namespace
}  // namespace parlen::updater
