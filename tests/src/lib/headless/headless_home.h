#pragma once
// A private home for the real parlen executable run headless: HOME, XDG_DATA_HOME and HF_HOME
// under one temporary folder (removed with the object), the models folder parlen reads, and
// runs of the binary with nothing else in its environment (no session bus, no display).

#include <filesystem>
#include <string>
#include <vector>

namespace parlen::testing {

// `text` as one word for the shell.
std::string shell_quoted(const std::string& text);
std::string slurp(const std::filesystem::path& path);
// 16 kHz mono 16-bit PCM.
bool write_wav16(const std::filesystem::path& path, const std::vector<float>& samples);

struct HeadlessOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

class HeadlessHome {
 public:
  // The folder's name starts with `prefix`.
  explicit HeadlessHome(const std::string& prefix);
  ~HeadlessHome();
  HeadlessHome(const HeadlessHome&) = delete;
  HeadlessHome& operator=(const HeadlessHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path models() const { return root_ / "xdg" / "com.parlen.desktop" / "models"; }

  // Runs `binary` with `arguments` (shell words, quoted by the caller) and, besides the private
  // folders, the `environment` given as NAME=value shell words.
  HeadlessOutcome run(const std::string& binary, const std::string& arguments,
                      const std::string& environment = "") const;

 private:
  std::filesystem::path root_;
};

}  // namespace parlen::testing
