#include "src/lib/assets/asset_server.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

const EmbeddedAsset kAssets[] = {
    {"/index.html", "<main page>"},
    {"/src/overlay/index.html", "<overlay page>"},
    {"/assets/main-DqiTpk5z.js", "main();"},
    {"/assets/overlay.css", "body{}"},
};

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
      {"/assets/missing.js", "<main page>", "text/html"},
      {"/settings/general", "<main page>", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(kAssets, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->bytes, c.bytes) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
  }
}

TEST(AssetServer, WithoutAMainPageAnUnknownPathFails) {
  const EmbeddedAsset only_script[] = {{"/a.js", "x"}};
  EXPECT_FALSE(serve_asset(only_script, "/b.js"));
}

TEST(AssetServer, TheBuiltFrontEndHoldsBothPages) {
  auto main_page = serve_asset(embedded_assets(), "/");
  auto overlay_page = serve_asset(embedded_assets(), "/src/overlay/index.html");
  ASSERT_TRUE(main_page && overlay_page);
  EXPECT_NE(main_page->bytes.find("<title>Parlen</title>"), std::string::npos);
  EXPECT_NE(overlay_page->bytes.find("<title>Recording Overlay</title>"), std::string::npos);
}

}  // namespace
}  // namespace parlen
