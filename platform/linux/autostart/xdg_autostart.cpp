/*
 * Turns start at login on and off by creating or deleting one XDG desktop entry, whose presence is
 * the whole state. The entry is written to a neighbouring file and then renamed into place, with
 * the program's path escaped for the Exec key. The folder lookup is separate, so the caller
 * chooses the entry's full path.
 */
#include "platform/linux/autostart/xdg_autostart.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace parlen::platform::autostart {

namespace {

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry, std::filesystem::path executable)
      : entry_(std::move(entry)), executable_(std::move(executable)) {}

  // Tests only that the entry exists; its contents, including the path in Exec, are not compared.
  Result<bool> is_enabled() override {
    std::error_code error;
    const bool exists = std::filesystem::exists(entry_, error);
    if (error) return make_error(fmt::format("Failed to read {}: {}", entry_.string(), error.message()));
    return exists;
  }

  // Also rewrites an entry that is already there, which updates a changed program path.
  Status enable() override {
    std::error_code error;
    std::filesystem::create_directories(entry_.parent_path(), error);
    if (error)
      return make_error(
          fmt::format("Failed to create {}: {}", entry_.parent_path().string(), error.message()));
    const std::filesystem::path partial = entry_.string() + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      out << "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Parlen\n"
             "Comment=Parlen - Speech to Text\n"
          << "Exec=" << quoted_exec_argument(executable_.string()) << "\n"
          << "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n";
      if (!out.flush()) return make_error(fmt::format("Failed to write {}", partial.string()));
    }
    // The partial file is in the same folder, so the rename replaces the entry in one step and a
    // reader never sees it half written.
    std::filesystem::rename(partial, entry_, error);
    if (error) return make_error(fmt::format("Failed to write {}: {}", entry_.string(), error.message()));
    return {};
  }

  Status disable() override {
    std::error_code error;
    // A missing entry is not an error, so disabling twice succeeds.
    std::filesystem::remove(entry_, error);
    if (error) return make_error(fmt::format("Failed to remove {}: {}", entry_.string(), error.message()));
    return {};
  }

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

}  // namespace

std::string quoted_exec_argument(const std::string& path) {
  // Inside the quotes the Exec key reserves ", `, $ and \ (each escaped with \); the value
  // as a whole then escapes every \ once more as a desktop-entry string, and a % is written %%
  // (a bare % begins a field code, which the launcher would replace or drop).
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      // Adds two backslashes: a$b becomes a\\$b, which string unescaping turns into a\$b and
      // unquoting into a$b.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // One backslash becomes four, halved by each of the two decoding steps.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

Result<std::filesystem::path> xdg_autostart_dir() {
  // An unset, empty or relative value is ignored and HOME is used.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && config[0] == '/')
    return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return make_error("No home folder (HOME is not set)");
  return std::filesystem::path(home) / ".config" / "autostart";
}

std::unique_ptr<Autostart> create_xdg_autostart(std::filesystem::path entry,
                                                std::filesystem::path executable) {
  return std::make_unique<XdgAutostart>(std::move(entry), std::move(executable));
}

}  // namespace parlen::platform::autostart
