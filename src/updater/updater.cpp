/*
 * Finds a newer release and fetches its package, with both requests made through fetch. check
 * walks the configured endpoints in order until one gives a manifest it can compare with the
 * running version. download takes that manifest, fetches the package into memory and hands the
 * bytes back only after verify_minisign accepts them. Neither changes the Updater, and writing the
 * package to disk is left to install_executable.
 */
#include "src/updater/updater.h"

#include <fmt/format.h>

#include "src/managers/model/download/http_fetch.h"
#include "src/updater/minisign.h"
#include "src/utils/log.h"

namespace parlen::updater {

namespace {

constexpr const char* kTarget = "updater";
// A manifest is small text, so its limit is 1 MiB, apart from the configurable limit for packages.
constexpr uint64_t kMaxManifestBytes = 1 << 20;
constexpr std::chrono::milliseconds kPollStep{200};

struct Fetch {
  std::function<void(std::optional<uint64_t>)> on_head;
  std::function<void(uint64_t)> on_chunk;
};

bool is_allowed_scheme(std::string_view url, bool allow_plain_http) {
  return url.starts_with("https://") || (allow_plain_http && url.starts_with("http://"));
}

// One GET into memory, refused past `max_bytes`, given up after `stall` without a byte or when
// `cancel` is set.
Result<std::vector<uint8_t>> fetch(const std::string& url, uint64_t max_bytes,
                                   std::chrono::milliseconds stall, const std::atomic<bool>* cancel,
                                   const Fetch& callbacks) {
  auto session = HttpSession::create();
  if (!session) return std::move(session).take_error();
  MemoryFetchHooks hooks;
  // The flag is optional. When given, it must stay alive until the fetch returns, since only its
  // address is held.
  hooks.cancelled = [cancel] { return cancel && cancel->load(); };
  // Any status outside 200 to 299 is an error, so an error page is not taken for a manifest or a
  // package.
  hooks.check_head = [](const HttpResponseHead& head) -> Status {
    if (head.status < 200 || head.status > 299)
      return make_error(fmt::format("{} answered {}", head.url, http_status_text(head.status)));
    return {};
  };
  // Set only when the caller wants it, because calling an empty std::function throws.
  if (callbacks.on_head)
    hooks.on_accepted = [&](const HttpResponseHead& head) { callbacks.on_head(head.content_length); };
  hooks.on_chunk = callbacks.on_chunk;
  auto fetched =
      fetch_into_memory(**session, HttpRequest{.url = url},
                        MemoryFetchLimits{.max_bytes = max_bytes, .stall = stall, .poll = kPollStep}, hooks);
  if (!fetched) {
    if (fetched.error().kind == FetchError::Kind::Cancelled)
      return make_error("the update download was cancelled");
    return make_error(fetched.error().text);
  }
  const std::string& body = fetched->body;
  return std::vector<uint8_t>(body.begin(), body.end());
}

}  // namespace

Result<std::optional<ReleaseManifest>> Updater::check(const std::atomic<bool>* cancel) const {
  if (config_.endpoints.empty()) return make_error(std::string(kNoEndpointsText));
  // An endpoint that is not https, cannot be fetched or serves an unusable manifest is logged and
  // passed over, so the error at the end means that none gave an answer.
  for (const std::string& endpoint : config_.endpoints) {
    if (!is_allowed_scheme(endpoint, config_.allow_plain_http)) {
      LOG_WARN(kTarget, "Update endpoint {} is not https; skipped", endpoint);
      continue;
    }
    auto body = fetch(endpoint, kMaxManifestBytes, config_.stall_timeout, cancel, {});
    if (!body) {
      LOG_WARN(kTarget, "Update check at {} failed: {}", endpoint, body.error());
      continue;
    }
    auto manifest = parse_release_manifest(
        std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), config_.target);
    if (!manifest) {
      LOG_WARN(kTarget, "Release manifest at {} refused: {}", endpoint, manifest.error());
      continue;
    }
    auto order = compare_versions(manifest->version, config_.current_version);
    // The manifest's version was already found valid by the parser, so a null order can only come
    // from the running version.
    if (!order) {
      LOG_WARN(kTarget, "Running version {} is not a semantic version", config_.current_version);
      continue;
    }
    // The first usable manifest settles the matter, even when it offers nothing newer: running
    // 1.4.0 against a manifest for 1.4.0 gives 0, and later endpoints are not asked.
    if (*order <= 0) return std::optional<ReleaseManifest>();
    return std::optional<ReleaseManifest>(std::move(*manifest));
  }
  return make_error(std::string(kInvalidReleaseText));
}

Result<std::vector<uint8_t>> Updater::download(const ReleaseManifest& release, const DownloadEvents& events,
                                               const std::atomic<bool>* cancel) const {
  // The key is parsed before anything is fetched, so an unusable key costs no download.
  auto key = parse_minisign_public_key(config_.pubkey);
  if (!key) return make_error("the update cannot be verified: " + key.error());
  if (!is_allowed_scheme(release.url, config_.allow_plain_http))
    return make_error(fmt::format("the update package address {} is not https", release.url));
  auto package = fetch(release.url, config_.max_package_bytes, config_.stall_timeout, cancel,
                       Fetch{events.started, events.progress});
  if (!package) return make_error("the update could not be downloaded: " + package.error());
  // `finished` marks the end of the transfer, not acceptance: the signature check that follows can
  // still refuse the package.
  if (events.finished) events.finished();
  if (Status verified = verify_minisign(*key, release.signature, *package); !verified)
    return make_error("the update was refused: " + verified.error());
  return package;
}

}  // namespace parlen::updater
