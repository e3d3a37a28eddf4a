#include "src/portable/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "src/portable/portable.h"

namespace parlen {

namespace fs = std::filesystem;

namespace {

// An environment variable that names an absolute folder; XDG variables with a relative
// value are to be ignored.
std::optional<fs::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

Result<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return fs::path(found->pw_dir);
  return make_error(
      fmt::format("Could not determine the home folder: HOME is not set and the account database has no "
                  "home folder for user {}",
                  uid));
}

Result<fs::path> platform_app_data_dir() {
  if (auto xdg = absolute_from_env("XDG_DATA_HOME")) return *xdg / kAppIdentifier;
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  return *home / ".local" / "share" / kAppIdentifier;
}

Result<fs::path> resolve_app_data_dir() {
  if (auto portable = portable_data_dir()) return *portable;
  return platform_app_data_dir();
}

Result<fs::path> resolve_app_log_dir() {
  auto data = platform_app_data_dir();
  if (!data) return data;
  return *data / "logs";
}

Result<fs::path> app_log_dir() {
  if (auto portable = portable_data_dir()) return *portable / "logs";
  return resolve_app_log_dir();
}

Result<fs::path> model_hub_cache_dir() {
  // The hub client takes HF_HOME as given, relative or not.
  if (const char* hf_home = std::getenv("HF_HOME"); hf_home != nullptr && *hf_home != '\0')
    return fs::path(hf_home) / "hub";
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  return *home / ".cache" / "huggingface" / "hub";
}

std::optional<fs::path> webview_data_dir() {
  if (auto portable = portable_data_dir()) return *portable / "webview";
  return std::nullopt;
}

fs::path resource_root_for(const std::optional<fs::path>& executable, const fs::path& build_root) {
  if (!executable) return build_root;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(build_root, ec);
  if (ec) root = build_root;
  root = root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  // A program of the build tree (parlen, a test) reads the build tree's copy.
  if (std::mismatch(root.begin(), root.end(), executable->begin(), executable->end()).first == root.end())
    return build_root;
  // Every other copy is installed and reads its own prefix only: a resource missing there is an
  // error the user sees, not a file quietly read from whatever build tree the machine still has.
  return executable->parent_path().parent_path() / "share" / "parlen";
}

fs::path resource_root() {
  return resource_root_for(current_executable_path(), fs::path(PARLEN_BUILD_ROOT));
}

}  // namespace parlen
