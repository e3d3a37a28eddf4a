#pragma once
// Checks the release endpoint for a newer version, downloads its package into memory, verifies
// the package's minisign signature against the configured key, and only then replaces the
// installed executable. Nothing is written before the signature holds.
//
// Threads: every call blocks on the network and is made from a worker thread; an Updater has no
// mutable state, so calls may overlap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/updater/release_manifest.h"

namespace parlen::updater {

inline constexpr std::string_view kNoEndpointsText = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInvalidReleaseText =
    "Could not fetch a valid release JSON from the remote";

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the release manifest's address
  std::string pubkey;                  // minisign public key (base64 of the key file)
  std::string current_version;
  std::string target = std::string(update_target());
  // Plain http is refused unless this is set (tests serve from 127.0.0.1).
  bool allow_plain_http = false;
  uint64_t max_package_bytes = uint64_t{512} << 20;
  std::chrono::milliseconds stall_timeout{60000};
};

// Progress of a package download, in the order they happen.
struct DownloadEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // The release to install, or null when the running version is as new or newer.
  Result<std::optional<ReleaseManifest>> check(const std::atomic<bool>* cancel = nullptr) const;
  // The release's package, downloaded and verified; an error when it cannot be fetched, is too
  // large, or its signature does not verify against the configured key.
  Result<std::vector<uint8_t>> download(const ReleaseManifest& release, const DownloadEvents& events,
                                        const std::atomic<bool>* cancel = nullptr) const;

 private:
  UpdaterConfig config_;
};

// Replaces the executable at `target` with `package`: written beside it under a temporary name,
// made executable with the old file's permissions, flushed, then renamed over it, so the old
// file stays whole until the new one is complete.
Status install_executable(std::span<const uint8_t> package, const std::filesystem::path& target);

}  // namespace parlen::updater
