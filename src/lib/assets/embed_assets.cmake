# Writes the embedded asset table of the built front-end: an assembly file that includes
# every file of DIST byte for byte, and the C++ table that names them by path.
#   cmake -DDIST=<built front-end> -DOUT=<folder for the two files> -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(asm "    .section .rodata\n")
set(decls "")
set(rows "")
set(index 0)
foreach(file IN LISTS files)
  string(APPEND asm "    .globl parlen_asset_${index}_begin\n    .globl parlen_asset_${index}_end\n    .balign 16\nparlen_asset_${index}_begin:\n    .incbin \"${DIST}/${file}\"\nparlen_asset_${index}_end:\n")
  string(APPEND decls "extern \"C\" const char parlen_asset_${index}_begin[];\nextern \"C\" const char parlen_asset_${index}_end[];\n")
  string(APPEND rows "    {\"/${file}\", {parlen_asset_${index}_begin, static_cast<size_t>(parlen_asset_${index}_end - parlen_asset_${index}_begin)}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
file(WRITE ${OUT}/embedded_assets.S "${asm}")
file(WRITE ${OUT}/embedded_assets.cpp
"// Generated from the built front-end by embed_assets.cmake.
#include \"src/lib/assets/asset_server.h\"

${decls}
namespace parlen {

std::span<const EmbeddedAsset> embedded_assets() {
  static const EmbeddedAsset assets[] = {
${rows}  };
  return assets;
}

}  // namespace parlen
")
