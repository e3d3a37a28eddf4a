#pragma once
// The built-in models: sixteen models with direct download addresses on the model file
// server, which the catalog does not replace.

#include <string>
#include <vector>

#include "src/managers/model/model_info.h"

namespace parlen {

extern const std::vector<std::string> WHISPER_LANGUAGES;   // 100 codes
extern const std::vector<std::string> EUROPEAN_LANGUAGES;  // 25 codes

// Base address of the model file server (the catalog's mirror), without a trailing "/".
std::string model_file_server_base();

// The sixteen rows in table order, none downloaded.
std::vector<ModelInfo> builtin_models();

}  // namespace parlen
