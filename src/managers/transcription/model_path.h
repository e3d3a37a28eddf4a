#pragma once
// Where a registered model lives on disk: in the model hub's cache for hub models, else in
// the models folder. File names come from the catalog, from discovery and from the hub's
// own files, so they are joined onto a folder only as plain relative paths.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "src/managers/model/model_manager.h"

namespace parlen {

// Whether a file name is a relative path of ordinary components separated by "/": no
// root, no "." or "..", no empty component (so no leading, trailing or doubled "/").
bool is_safe_model_file_name(std::string_view name);

// `folder` joined with `name` when the name is safe and the result stays below the folder.
std::optional<std::filesystem::path> join_model_file(const std::filesystem::path& folder,
                                                     std::string_view name);

// The file or folder of a downloaded model. Failure texts name the model id; the registry
// is told when a model's files have vanished.
Result<std::filesystem::path> resolve_model_path(ModelManager& models, std::string_view model_id);

}  // namespace parlen
