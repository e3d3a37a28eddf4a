// Writes the page's TypeScript bindings from the command registry:
//   parlen_bindings_gen OUTPUT.ts
// The file is replaced only when its text changes, so an unchanged registry does not make the
// front-end bundle rebuild.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "src/lib/registry/command_registry.h"
#include "src/lib/registry/typescript_bindings.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: parlen_bindings_gen OUTPUT.ts\n");
    return 2;
  }
  using namespace parlen::registry;
  NamedTypeRegistry types;
  auto commands = build_command_registry(types);
  auto events = register_typed_events(types);
  const std::string text = render_typescript_bindings(commands, events, types, "@src/bridge");

  const std::filesystem::path output = argv[1];
  std::error_code error;
  if (std::filesystem::exists(output, error) && read_file(output) == text) return 0;
  std::filesystem::create_directories(output.parent_path(), error);
  // Written beside the target and renamed over it: two builds writing at once never leave half a file.
  const std::filesystem::path temporary = output.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "parlen_bindings_gen: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::filesystem::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "parlen_bindings_gen: cannot replace %s: %s\n", output.c_str(),
                 error.message().c_str());
    std::filesystem::remove(temporary, error);
    return 1;
  }
  return 0;
}
