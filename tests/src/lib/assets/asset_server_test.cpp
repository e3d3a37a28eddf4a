/*
 * Compresses small file tables on the spot and asks serve_asset for paths in them, then does the
 * same with the embedded front-end table. The hand-made tables show how a request path becomes a
 * file, when the main page answers instead, and when a stored stream is refused. The last two
 * tests hold the embedded table against the pages and the files of the front-end build. Each test
 * passes its table to serve_asset.
 */
#include "src/lib/assets/asset_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "src/lib/assets/asset_pack.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;

// A table as the build writes it: each file stored as its Brotli stream.
class CompressedTable {
 public:
  CompressedTable(std::initializer_list<std::pair<const char*, std::string>> files) {
    for (const auto& [path, bytes] : files) {
      auto stream = brotli_compress(bytes);
      EXPECT_TRUE(stream);
      // Each stream has its own heap string because the asset keeps a view of the bytes. Held
      // directly in the vector, a short string's bytes would move when the vector grows, and the
      // view would dangle.
      streams_.push_back(std::make_unique<std::string>(stream.value_or("")));
      assets_.push_back(EmbeddedAsset{path, *streams_.back(), bytes.size()});
    }
  }
  std::span<const EmbeddedAsset> assets() const { return assets_; }

 private:
  std::vector<std::unique_ptr<std::string>> streams_;
  std::vector<EmbeddedAsset> assets_;
};

const CompressedTable& table() {
  static const CompressedTable assets{
      {"/index.html", "<main page>"},
      {"/src/overlay/index.html", "<overlay page>"},
      {"/assets/main-DqiTpk5z.js", "main();"},
      {"/assets/overlay.css", "body{}"},
      {"/assets/empty.js", ""},
  };
  return assets;
}

struct ServeCase {
  const char* request;
  const char* bytes;
  const char* mime;
};

TEST(AssetServer, RequestsFindTheirFileOrFallBack) {
  const ServeCase cases[] = {
      {"/", "<main page>", "text/html"},
      {"", "<main page>", "text/html"},
      {"/index.html", "<main page>", "text/html"},
      {"/src/overlay/", "<overlay page>", "text/html"},
      {"/src/overlay/index", "<overlay page>", "text/html"},
      {"/assets/main-DqiTpk5z.js", "main();", "text/javascript"},
      {"/assets/main%2DDqiTpk5z.js", "main();", "text/javascript"},
      {"/assets/overlay.css", "body{}", "text/css"},
      {"/assets/empty.js", "", "text/javascript"},
      {"/assets/missing.js", "<main page>", "text/html"},
      {"/settings/general", "<main page>", "text/html"},
  };
  for (const auto& c : cases) {
    // The odd rows: "%2D" is decoded to "-" and finds the script, "/src/overlay/index" gains
    // ".html", and "/assets/missing.js" gets the main page with its HTML type, not a script type.
    auto served = serve_asset(table().assets(), c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->bytes, c.bytes) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
  }
}

TEST(AssetServer, WithoutAMainPageAnUnknownPathFails) {
  const CompressedTable only_script{{"/a.js", "x"}};
  EXPECT_FALSE(serve_asset(only_script.assets(), "/b.js"));
}

// A stream that does not give exactly the recorded bytes is not served.
TEST(AssetServer, AStreamThatDoesNotDecodeToItsSizeIsRefused) {
  const std::string stream = brotli_compress("<main page>").value_or("");
  // "<main page>" is 11 bytes, so 10 and 12 miss by one on either side. The last two rows record
  // the right size but hold a truncated stream and plain text.
  const EmbeddedAsset cases[] = {
      {"/index.html", stream, 10},
      {"/index.html", stream, 12},
      {"/index.html", std::string_view(stream).substr(0, stream.size() - 2), 11},
      {"/index.html", "not brotli", 11},
  };
  for (const auto& asset : cases) EXPECT_FALSE(serve_asset(std::span(&asset, 1), "/")) << asset.size;
}

TEST(AssetServer, TheBuiltFrontEndHoldsBothPages) {
  auto main_page = serve_asset(embedded_assets(), "/");
  auto overlay_page = serve_asset(embedded_assets(), "/src/overlay/index.html");
  ASSERT_TRUE(main_page && overlay_page);
  EXPECT_NE(main_page->bytes.find("<title>Parlen</title>"), std::string::npos);
  EXPECT_NE(overlay_page->bytes.find("<title>Recording Overlay</title>"), std::string::npos);
}

// Every file of the front-end build is embedded, compressed, and served as its own bytes.
TEST(AssetServer, EveryEmbeddedAssetIsServedAsItsBuiltFile) {
  const fs::path dist = PARLEN_FRONTEND_DIST;
  size_t files = 0, stored = 0, served_total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist))
    if (entry.is_regular_file()) ++files;
  ASSERT_EQ(embedded_assets().size(), files);
  for (const EmbeddedAsset& asset : embedded_assets()) {
    // relative_path() drops the leading slash; joining "/index.html" as it stands would discard
    // dist and look in the filesystem root.
    std::ifstream in(dist / fs::path(asset.path).relative_path(), std::ios::binary);
    ASSERT_TRUE(in) << asset.path;
    std::ostringstream source;
    source << in.rdbuf();
    auto served = serve_asset(embedded_assets(), asset.path);
    ASSERT_TRUE(served) << asset.path;
    // A path that was not found would still be answered, with the main page, so the bytes have to
    // be compared too.
    EXPECT_EQ(served->bytes, source.str()) << asset.path;
    stored += asset.stream.size();
    served_total += served->bytes.size();
  }
  EXPECT_LT(stored * 2, served_total);  // the front-end compresses well below half
}

}  // namespace
}  // namespace parlen
