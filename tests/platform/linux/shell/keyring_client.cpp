// A keyring client for the desktop tests, run as a process of the test's desktop so that the
// test process itself never holds a connection to a session bus that ends with the test:
//   keyring_client load                        each secret of the application as name=value
//   keyring_client store NAME VALUE            a store allowed to prompt; "stored" or the error
// Exit status 0 on success, 1 on an error (written to standard error).

#include <cstdio>
#include <string>

#include "platform/linux/secrets/libsecret_secret_store.h"

int main(int argc, char** argv) {
  auto store = parlen::make_libsecret_secret_store("com.parlen.desktop.ApiKey", "Parlen API key");
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "load" && argc == 2) {
    auto held = store->load_all();
    if (!held) {
      std::fprintf(stderr, "%s\n", held.error().c_str());
      return 1;
    }
    for (const auto& [name, value] : *held) std::printf("%s=%s\n", name.c_str(), value.c_str());
    return 0;
  }
  if (command == "store" && argc == 4) {
    auto stored = store->store(argv[2], argv[3], parlen::SecretPrompt::Allowed);
    if (!stored) {
      std::fprintf(stderr, "%s\n", stored.error().c_str());
      return 1;
    }
    std::printf("stored\n");
    return 0;
  }
  std::fprintf(stderr, "usage: keyring_client load | store NAME VALUE\n");
  return 2;
}
