// Writes the GGUF fuzz target's generated seeds into the folder given: a valid tiny model of
// every family, and copies of each with one numeric key set to a crafted number, so that the
// fuzzer starts from files every family's loader reads deeply rather than only from the
// committed kit files.
//
//   gguf_seed_writer <folder>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/speech/models/families/crafted_numbers.h"
#include "tests/speech/models/families/family_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gguf_seed_writer <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::filesystem::create_directories(folder);
  size_t written = 0;
  for (const speech_test::FamilyFixture& family : speech_test::family_fixtures()) {
    const std::string valid = folder + "/" + family.name + ".gguf";
    if (!family.write(valid)) {
      std::fprintf(stderr, "gguf_seed_writer: could not write %s\n", valid.c_str());
      return 1;
    }
    written += 1 + speech_test::write_crafted_numbers(valid, folder, family.name, true).size();
  }
  std::printf("gguf seeds: %zu files in %s\n", written, folder.c_str());
  return 0;
}
