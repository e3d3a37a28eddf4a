// The numbers of a comma-decimal language for the calling process: de_DE.UTF-8 built with
// localedef into a private folder named by LOCPATH (once per process; nothing system-wide
// changes), made the LC_NUMERIC locale while the object lives, the C locale again after.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace parlen_test {

class CommaDecimalNumbers {
 public:
  CommaDecimalNumbers() {
    const std::string& folder = locale_folder();
    if (folder.empty()) return;
    ::setenv("LOCPATH", folder.c_str(), 1);
    ok_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr &&
          std::string(std::localeconv()->decimal_point) == ",";
  }
  ~CommaDecimalNumbers() { std::setlocale(LC_NUMERIC, "C"); }
  CommaDecimalNumbers(const CommaDecimalNumbers&) = delete;
  CommaDecimalNumbers& operator=(const CommaDecimalNumbers&) = delete;

  // False where the locale could not be built (no localedef, or no German locale sources:
  // Debian's package locales).
  bool ok() const { return ok_; }

  // The folder holding de_DE.UTF-8, built on first use; empty when localedef failed.
  static const std::string& locale_folder() {
    static const std::string folder = [] {
      const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                        ("parlen-locale-" + std::to_string(std::random_device{}()));
      std::filesystem::create_directories(dir);
      const std::string command =
          "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
      return std::system(command.c_str()) == 0 ? dir.string() : std::string();
    }();
    return folder;
  }

 private:
  bool ok_ = false;
};

}  // namespace parlen_test
