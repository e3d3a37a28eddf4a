#pragma once
// The model hub's local cache, shared with other hub tools:
//   <root>/models--<org>--<name>/refs/<ref>                  text: the commit id of the ref
//   <root>/models--<org>--<name>/snapshots/<commit>/<file>   the files at that commit (links into blobs/)
// Its content is written by other programs, so a commit id is taken only when it is one
// hexadecimal path component, and the repository folder is always built from the repository id.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace parlen {

// "hub" inside $HF_HOME when that is set to non-empty valid UTF-8, else ~/.cache/huggingface/hub;
// nothing when neither can be formed.
std::optional<std::filesystem::path> hf_hub_cache_root();

// "models--" followed by the repository id with each "/" written as "--".
std::string hf_repo_folder_name(std::string_view repo_id);
// The repository id of a cache folder name, or nothing when it does not start with "models--".
std::optional<std::string> hf_repo_id_from_folder_name(std::string_view folder_name);

// The cache folder of a repository: the root joined with its folder name.
std::optional<std::filesystem::path> hf_repo_folder(std::string_view repo_id);

// The commit id held by a ref file, white space trimmed; nothing unless it is a non-empty run of
// hexadecimal digits (so it can only ever name one folder below "snapshots").
std::optional<std::string> read_commit_id(const std::filesystem::path& ref_file);

// Whether a revision or ref name can be used as one path component below "refs".
bool is_plain_ref_name(std::string_view ref);

// `<repo folder>/snapshots/<commit of refs/<revision>>/<filename>` when it exists (links
// followed); nothing when the ref cannot be read or is not a commit id, or the file is missing.
std::optional<std::filesystem::path> hf_cache_snapshot_path(std::string_view repo_id,
                                                            std::string_view filename,
                                                            std::string_view revision);

// The same lookup for a pass over many models, reading each ref file at most once: the catalog
// lists many files of one repository. A ref that changes during the pass is not seen again.
class HfSnapshotLookup {
 public:
  std::optional<std::filesystem::path> find(std::string_view repo_id, std::string_view filename,
                                            std::string_view revision);

 private:
  std::map<std::filesystem::path, std::optional<std::string>> commits_;  // by ref file
};

}  // namespace parlen
