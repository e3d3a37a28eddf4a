/*
 * Turns a folder of files into build input: each file is compressed, stored under a number, pulled
 * into an assembly file with .incbin and listed in a generated C++ table. The number ties the
 * parts together, naming the .br file, the begin and end symbols and the table row. Errors are
 * returned at once, so files written before one stay on disk.
 */
#include "src/lib/assets/asset_pack.h"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace parlen {

namespace fs = std::filesystem;

namespace {

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Status write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails late, as on a full disk, still shows in the
  // stream state tested next.
  out.close();
  if (!out) return make_error("cannot write " + path.string());
  return {};
}

// A C++ string literal of `text`; the asset paths are plain ASCII, anything else is escaped.
std::string cpp_literal(std::string_view text) {
  std::string literal = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      literal += '\\';
      literal += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // An octal escape ends after three digits, so a digit that follows is not drawn into it: a
      // newline before 7 becomes \0127, read as \012 and then 7.
      literal += fmt::format("\\{:03o}", c);
    } else {
      literal += static_cast<char>(c);
    }
  }
  return literal + "\"";
}

}  // namespace

Result<std::string> brotli_compress(std::string_view bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;  // the bound is unknown only for huge inputs
  std::string stream(size, '\0');
  // size goes in as the room available and comes back as the length written, which the resize
  // below cuts the string to.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(stream.data())))
    return make_error("the Brotli encoder failed");
  stream.resize(size);
  return stream;
}

Status write_embedded_assets(const fs::path& dist, const fs::path& out) {
  std::vector<fs::path> files;
  std::error_code error;
  // The iterator reports through error instead of throwing; a failed step ends the loop and leaves
  // its error for the check after it.
  for (fs::recursive_directory_iterator it(dist, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), dist));
  if (error) return make_error(fmt::format("cannot list {}: {}", dist.string(), error.message()));
  // Directory order is unspecified; sorting gives the same set of files the same numbers in each
  // build.
  std::sort(files.begin(), files.end());

  fs::create_directories(out / "compressed", error);
  if (error)
    return make_error(fmt::format("cannot create {}: {}", (out / "compressed").string(), error.message()));
  std::string assembly = "    .section .rodata\n";
  std::string declarations, rows;
  for (size_t i = 0; i < files.size(); ++i) {
    auto bytes = read_whole(dist / files[i]);
    if (!bytes) return std::move(bytes).take_error();
    auto stream = brotli_compress(*bytes);
    if (!stream) return make_error(fmt::format("{}: {}", files[i].string(), stream.error()));
    const fs::path compressed = out / "compressed" / fmt::format("{}.br", i);
    if (auto written = write_whole(compressed, *stream); !written) return written;
    assembly += fmt::format(
        "    .globl parlen_asset_{0}_begin\n    .globl parlen_asset_{0}_end\n    .balign 16\n"
        "parlen_asset_{0}_begin:\n    .incbin \"{1}\"\nparlen_asset_{0}_end:\n",
        i, compressed.string());
    declarations += fmt::format(
        "extern \"C\" const char parlen_asset_{0}_begin[];\nextern \"C\" const char "
        "parlen_asset_{0}_end[];\n",
        i);
    // The stream's length comes from the distance between its two labels, while the last number is
    // the uncompressed size, which decompress in asset_server.cpp needs and checks.
    rows += fmt::format(
        "      {{{0}, {{parlen_asset_{1}_begin, static_cast<size_t>(parlen_asset_{1}_end - "
        "parlen_asset_{1}_begin)}}, "
        "{2}u}},\n",
        cpp_literal("/" + files[i].generic_string()), i, bytes->size());
  }
  // Marks the object as not needing an executable stack; without this section GNU linkers may
  // assume it does.
  assembly += "    .section .note.GNU-stack,\"\",@progbits\n";
  const std::string table = fmt::format(
      "// Generated from the built front-end by parlen_asset_pack.\n"
      "#include \"src/lib/assets/asset_server.h\"\n\n{}\nnamespace parlen {{\n\n"
      "std::span<const EmbeddedAsset> embedded_assets() {{\n  static const EmbeddedAsset assets[] = {{\n{}  "
      "}};\n"
      "  return assets;\n}}\n\n}}  // namespace parlen\n",
      declarations, rows);
  if (auto written = write_whole(out / "embedded_assets.S", assembly); !written) return written;
  return write_whole(out / "embedded_assets.cpp", table);
}

}  // namespace parlen
