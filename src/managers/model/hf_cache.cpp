/*
 * Finds files in the model hub's on-disk cache without using the network. A lookup turns the
 * repository id into a folder below the cache root, reads the commit id from the revision's ref
 * file, and joins it with the file name below "snapshots". A step that yields nothing ends the
 * lookup with nothing. HfSnapshotLookup remembers the ref files it has read, while
 * hf_cache_snapshot_path starts with an empty memory on each call.
 */
#include "src/managers/model/hf_cache.h"

#include <cstdlib>

#include "base/utf8.h"
#include "src/managers/model/safe_paths.h"
#include "src/utils/small_file.h"

namespace parlen {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kRepoPrefix = "models--";
// Git commit ids are 40 digits (64 with SHA-256 object names).
constexpr size_t kMaxCommitLength = 64;
constexpr uint64_t kMaxRefFileBytes = 4096;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

std::optional<fs::path> hf_hub_cache_root() {
  if (const char* hf_home = std::getenv("HF_HOME"); hf_home && *hf_home && is_valid_utf8(hf_home)) {
    return fs::path(hf_home) / "hub";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".cache" / "huggingface" / "hub";
}

std::string hf_repo_folder_name(std::string_view repo_id) {
  std::string name(kRepoPrefix);
  for (char c : repo_id) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return name;
}

std::optional<std::string> hf_repo_id_from_folder_name(std::string_view folder_name) {
  if (!folder_name.starts_with(kRepoPrefix)) return std::nullopt;
  std::string rest(folder_name.substr(kRepoPrefix.size()));
  std::string id;
  // Pairs of dashes are taken from the left and both dashes are consumed: "org--name" gives
  // "org/name", and "a---b" gives "a/-b". A single dash is kept.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '-' && i + 1 < rest.size() && rest[i + 1] == '-') {
      id += '/';
      ++i;
    } else {
      id += rest[i];
    }
  }
  return id;
}

std::optional<fs::path> hf_repo_folder(std::string_view repo_id) {
  auto root = hf_hub_cache_root();
  if (!root) return std::nullopt;
  return *root / hf_repo_folder_name(repo_id);
}

std::optional<std::string> read_commit_id(const fs::path& ref_file) {
  // A ref holds one commit id and a line end; anything much larger is not a ref.
  auto content = read_small_file(ref_file, kMaxRefFileBytes);
  if (!content) return std::nullopt;
  const std::string& text = content.value();
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  std::string commit = text.substr(begin, end - begin);
  // A ref of white space alone trims to nothing and is refused here; an empty id would drop the
  // commit folder out of the path that find() builds.
  if (commit.empty() || commit.size() > kMaxCommitLength) return std::nullopt;
  for (char c : commit) {
    if (!is_hex(c)) return std::nullopt;
  }
  return commit;
}

bool is_plain_ref_name(std::string_view ref) {
  return !ref.empty() && ref != "." && ref != ".." && ref.find('/') == std::string_view::npos &&
         ref.find('\0') == std::string_view::npos;
}

std::optional<fs::path> hf_cache_snapshot_path(std::string_view repo_id, std::string_view filename,
                                               std::string_view revision) {
  return HfSnapshotLookup().find(repo_id, filename, revision);
}

std::optional<fs::path> HfSnapshotLookup::find(std::string_view repo_id, std::string_view filename,
                                               std::string_view revision) {
  // Both names become parts of a path, so they are checked before a path is built or a file is
  // touched.
  if (!is_plain_ref_name(revision) || !is_plain_relative_path(fs::path(std::string(filename)))) {
    return std::nullopt;
  }
  auto repo = hf_repo_folder(repo_id);
  if (!repo) return std::nullopt;
  const fs::path ref_file = *repo / "refs" / std::string(revision);
  auto known = commits_.find(ref_file);
  // A failed read is stored too, as an empty optional, so a missing ref costs one read per
  // HfSnapshotLookup, however many files are asked for.
  if (known == commits_.end()) known = commits_.emplace(ref_file, read_commit_id(ref_file)).first;
  const std::optional<std::string>& commit = known->second;
  if (!commit) return std::nullopt;
  fs::path file = *repo / "snapshots" / *commit / std::string(filename);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return file;
}

}  // namespace parlen
