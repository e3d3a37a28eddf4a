// Build tool: parlen_asset_pack <built front-end folder> <output folder>.
#include <cstdio>

#include "src/lib/assets/asset_pack.h"

// Exits with 2 on a wrong argument count and 1 when packing fails, with a message on stderr, so a
// build step can stop there.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: parlen_asset_pack <built front-end folder> <output folder>\n");
    return 2;
  }
  if (auto written = parlen::write_embedded_assets(argv[1], argv[2]); !written) {
    std::fprintf(stderr, "parlen_asset_pack: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
