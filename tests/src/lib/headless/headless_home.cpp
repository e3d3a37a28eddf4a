#include "tests/src/lib/headless/headless_home.h"

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/file_text.h"

namespace parlen::testing {

namespace fs = std::filesystem;

std::string shell_quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const std::filesystem::path& path) {
  return parlen_test::file_text(path);
}

bool write_wav16(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream f(path, std::ios::binary);
  auto put = [&f](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  put(36 + data_bytes, 4);
  f.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  f.write("data", 4);
  put(data_bytes, 4);
  for (float v : samples) {
    const float c = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    put(static_cast<uint16_t>(static_cast<int16_t>(c * 32767.0f)), 2);
  }
  return static_cast<bool>(f);
}

HeadlessHome::HeadlessHome(const std::string& prefix)
    : root_(fs::temp_directory_path() / (prefix + std::to_string(std::random_device{}()))) {
  fs::create_directories(models());
  fs::create_directories(root_ / "home");
}

HeadlessHome::~HeadlessHome() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

HeadlessOutcome HeadlessHome::run(const std::string& binary, const std::string& arguments,
                                  const std::string& environment) const {
  const fs::path out = root_ / "stdout.txt";
  const fs::path err = root_ / "stderr.txt";
  const std::string command = "env -i PATH=/usr/bin:/bin HOME=" + shell_quoted((root_ / "home").string()) +
                              " XDG_DATA_HOME=" + shell_quoted((root_ / "xdg").string()) +
                              " HF_HOME=" + shell_quoted((root_ / "hf").string()) + " " + environment + " " +
                              shell_quoted(binary) + " " + arguments + " >" + shell_quoted(out.string()) +
                              " 2>" + shell_quoted(err.string());
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

}  // namespace parlen::testing
