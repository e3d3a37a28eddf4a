/*
 * Answers a request path with one embedded file, decompressed, and its MIME type. serve_asset
 * decodes and trims the path, tries it and then its fallbacks against the table, and decompresses
 * the entry that matches. Nothing is cached, so each request does the whole work again. No result
 * comes back when even the main page is absent or the stream is bad.
 */
#include "src/lib/assets/asset_server.h"

#include <brotli/decode.h>

#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib::assets";

// The result points into the table and is null when no path equals key, letter case included.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> assets, std::string_view key) {
  for (const auto& asset : assets)
    if (asset.path == key) return &asset;
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bounds test needs two characters after the percent sign. %41 becomes 4 * 16 + 1 = 65,
    // the letter A; a cut or malformed escape such as %4 or %zz is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

// The file's bytes; none when the stream does not decode to exactly the recorded size.
std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  // Holds the room on the way in and the number of bytes written on the way out.
  size_t decoded = bytes.size();
  const auto result =
      BrotliDecoderDecompress(asset.stream.size(), reinterpret_cast<const uint8_t*>(asset.stream.data()),
                              &decoded, reinterpret_cast<uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return bytes;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js") || path.ends_with(".mjs")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".woff2")) return "font/woff2";
  if (path.ends_with(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

std::optional<platform::shell::AssetResponse> serve_asset(std::span<const EmbeddedAsset> assets,
                                                          std::string_view request_path) {
  std::string path = percent_decode(request_path);
  // /settings/ becomes settings, which is then looked up as /settings, /settings.html,
  // /settings/index.html and /index.html. A lone / becomes empty and so means index.html.
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const EmbeddedAsset* asset = find(assets, "/" + path);
  if (!asset) {
    if ((asset = find(assets, "/" + path + ".html"))) {
      LOG_DEBUG(kTarget, "Asset `{}` not found; fallback to {}.html", path, path);
    } else if ((asset = find(assets, "/" + path + "/index.html"))) {
      LOG_DEBUG(kTarget, "Asset `{}` not found; fallback to {}/index.html", path, path);
    } else if ((asset = find(assets, "/index.html"))) {
      LOG_DEBUG(kTarget, "Asset `{}` not found; fallback to index.html", path);
    }
  }
  if (!asset) {
    LOG_ERROR(kTarget, "asset not found: {}", path);
    return std::nullopt;
  }
  auto bytes = decompress(*asset);
  if (!bytes) {
    LOG_ERROR(kTarget, "asset {} does not decompress", asset->path);
    return std::nullopt;
  }
  // The type follows the entry found, not the request, so a route that fell back to the main page
  // is served as text/html.
  return platform::shell::AssetResponse{std::move(*bytes), std::string(mime_type_for(asset->path))};
}

}  // namespace parlen
