#include "tests/platform/linux/shell/parlen_on_desktop.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

namespace parlen::testing {

namespace fs = std::filesystem;

void ParlenOnDesktop::TearDown() {
  if (parlen_ > 0) {
    kill(parlen_, SIGTERM);
    waitpid(parlen_, nullptr, 0);
    parlen_ = -1;
  }
}

std::string ParlenOnDesktop::log() const {
  return read_file(data() / "logs/parlen.log");
}

size_t ParlenOnDesktop::count(const std::string& text) const {
  const std::string all = log();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

bool ParlenOnDesktop::wait_count(const std::string& text, size_t n) const {
  return wait_until([&] { return count(text) >= n; });
}

std::string ParlenOnDesktop::query(const std::string& sql) const {
  auto [status, out] = session_.run({"sqlite3", (data() / "history.db").string(), sql});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return status == 0 ? out : "";
}

bool ParlenOnDesktop::put_model(const whisper_test::TinyWhisper& model) const {
  fs::create_directories(data() / "models");
  return whisper_test::write_gguf(model, (data() / "models" / "tiny-whisper.gguf").string());
}

bool ParlenOnDesktop::put_speech() const {
  return whisper_test::write_wav16((session_.root() / "speech.wav").string(), whisper_test::test_audio(2.0));
}

void ParlenOnDesktop::write_settings(const std::string& text, bool owner_only) const {
  fs::create_directories(data());
  std::ofstream(data() / "settings_store.json") << text;
  if (owner_only)
    fs::permissions(data() / "settings_store.json", fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace parlen::testing
