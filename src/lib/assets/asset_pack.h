#pragma once
// The build's side of the embedded front-end: compresses every file of the built front-end
// with Brotli and writes the assembly file that carries the streams and the C++ table that
// names them.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace parlen {

// A complete Brotli stream (RFC 7932) of `bytes`, at the encoder's best quality.
Result<std::string> brotli_compress(std::string_view bytes);

// Writes `out`/embedded_assets.S, `out`/embedded_assets.cpp and the streams they include
// (under `out`/compressed) for every file below `dist`, in path order.
Status write_embedded_assets(const std::filesystem::path& dist, const std::filesystem::path& out);

}  // namespace parlen
