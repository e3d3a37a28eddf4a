#pragma once
// Serves the embedded front-end to the windows: a request path in, the file's bytes and MIME
// type out. Paths that name no file fall back to "<path>.html", "<path>/index.html" and
// finally the main page, so a page's own routes load the main page. Files are stored as
// Brotli streams (about a fifth of their size) and decompressed for each response; the web
// view's custom-scheme responses carry no content encoding of their own.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace parlen {

struct EmbeddedAsset {
  std::string_view path;    // "/" and the path in the built front-end folder
  std::string_view stream;  // the file as one Brotli stream (RFC 7932)
  size_t size = 0;          // the file's own size, as served
};

// The front-end compiled into this executable.
std::span<const EmbeddedAsset> embedded_assets();

std::optional<platform::shell::AssetResponse> serve_asset(std::span<const EmbeddedAsset> assets,
                                                          std::string_view request_path);

std::string_view mime_type_for(std::string_view path);

}  // namespace parlen
