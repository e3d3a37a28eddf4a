#include "src/portable/portable.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/utf8.h"

namespace parlen {

namespace fs = std::filesystem;

namespace {

// Written once under g_once by init_portable_mode, before any other thread exists;
// g_computed publishes it to readers on other threads afterwards.
std::once_flag g_once;
std::optional<fs::path> g_data_dir;
std::atomic<bool> g_computed{false};

// Leading white space as a Unicode-aware trim removes it (ASCII and the Unicode spaces);
// only the start matters, since the magic text need only begin the content.
std::string_view trim_leading_white_space(std::string_view text) {
  static constexpr std::array<std::string_view, 25> kSpaces = {
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (bool removed = true; removed;) {
    removed = false;
    for (auto space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        removed = true;
        break;
      }
    }
  }
  return text;
}

// True when the marker reads as UTF-8 text that begins with the magic text (after blanks).
bool marker_has_magic(const fs::path& marker) {
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec)) return false;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return false;
  const std::string text = content.str();
  if (!is_valid_utf8(text)) return false;
  return trim_leading_white_space(text).starts_with(kPortableMarkerMagic);
}

void write_magic(const fs::path& marker) {
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out.write(kPortableMarkerMagic.data(), static_cast<std::streamsize>(kPortableMarkerMagic.size()));
}

bool exists_as_any_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::optional<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

Result<std::optional<fs::path>> check_portable_mode(const std::optional<fs::path>& executable,
                                                    std::FILE* diagnostics) {
  if (!executable || !executable->has_parent_path()) return std::optional<fs::path>();
  const fs::path folder = executable->parent_path();
  const fs::path marker = folder / kPortableMarkerName;
  const fs::path data = folder / kPortableDataFolderName;
  std::error_code ec;

  if (!marker_has_magic(marker)) {
    // An older release marked portable mode with an empty marker beside an existing data
    // folder. The data folder must really be a folder, or a stray file named "Data" would
    // switch a normal install into portable mode.
    if (!exists_as_any_entry(marker) || !fs::is_directory(data, ec)) return std::optional<fs::path>();
    if (std::fputs("[portable] upgrading legacy empty marker to magic string\n", diagnostics) < 0)
      return make_error("Failed to write to standard error");
    write_magic(marker);  // on failure the next start upgrades again
  }

  if (!fs::exists(fs::symlink_status(data, ec))) {
    fs::create_directories(data, ec);
    if (ec) return std::optional<fs::path>();
  }
  // Everything below lives inside the data folder; anything but a folder cannot hold it.
  if (!fs::is_directory(data, ec)) return std::optional<fs::path>();

  const fs::path hub = data / "huggingface";
  if (::setenv("HF_HOME", hub.c_str(), 1) != 0)
    return make_error(fmt::format("Failed to set HF_HOME to {}: {}", hub.string(), std::strerror(errno)));

  const std::string report =
      fmt::format("[portable] data dir: {}\n[portable] Hugging Face home: {}\n", data.string(), hub.string());
  if (std::fputs(report.c_str(), diagnostics) < 0 || std::fflush(diagnostics) != 0)
    return make_error("Failed to write to standard error");
  return std::optional<fs::path>(data);
}

void init_portable_mode() {
  std::call_once(g_once, [] {
    auto outcome = check_portable_mode(current_executable_path(), stderr);
    if (!outcome) {
      std::fprintf(stderr, "fatal: portable mode check failed: %s\n", outcome.error().c_str());
      std::exit(101);
    }
    g_data_dir = std::move(outcome).value();
    g_computed.store(true, std::memory_order_release);
  });
}

std::optional<fs::path> portable_data_dir() {
  if (!g_computed.load(std::memory_order_acquire)) return std::nullopt;
  return g_data_dir;
}

}  // namespace parlen
