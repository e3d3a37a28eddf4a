#pragma once
// The model list as the command line prints it (`--list-models`, with or without `--json`).

#include <string>
#include <string_view>
#include <vector>

#include "src/managers/model/model_info.h"

namespace parlen {

// `text` with every control character (C0, DEL, C1) and every byte that is not UTF-8
// replaced by U+FFFD, so that it cannot steer the terminal it is printed on.
std::string printable_text(std::string_view text);

// "Available models (✓ = installed):" and one aligned line per model, or "No models available.".
std::string format_model_list_text(const std::vector<ModelInfo>& models);
// A JSON array of records, two-space indentation, with a final newline ("[]\n" when empty).
std::string format_model_list_json(const std::vector<ModelInfo>& models);

}  // namespace parlen
