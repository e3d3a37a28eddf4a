#pragma once
// The release manifest the update endpoint serves: a JSON object with `version` (semantic
// version text), optional `notes` and `pub_date`, and the package's `url` and `signature`,
// either at the top level or under `platforms` keyed by the target ("linux-x86_64").

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace parlen::updater {

struct ReleaseManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package for this target
  std::string signature;  // its minisign signature (base64 of the signature file)
  nlohmann::json raw;     // the whole manifest, as the page may show it
};

// The target name of this build: operating system and processor joined by "-".
std::string_view update_target();

// The manifest's package for `target`; an error naming what is missing or malformed.
Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view target);

// Compares semantic versions ("1.2.3", "1.2.3-beta.2", an optional leading "v", build
// metadata ignored): negative, zero or positive as `a` is older, equal or newer than `b`.
// Null when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace parlen::updater
