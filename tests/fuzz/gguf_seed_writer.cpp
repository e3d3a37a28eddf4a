// Writes the GGUF fuzz target's generated seeds into the folder given: a valid tiny model of
// every family, and copies of each with one numeric key set to a crafted number, so that the
// fuzzer starts from files every family's loader reads deeply rather than only from the
// committed kit files.
//
//   gguf_seed_writer <folder> <largest file in bytes>
//
// A family whose tiny model is larger than the fuzzer reads of one input is left out: the
// fuzzer would only ever see it cut short.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/speech/models/families/crafted_numbers.h"
#include "tests/speech/models/families/family_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gguf_seed_writer <folder> <largest file in bytes>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const uintmax_t largest = std::strtoumax(argv[2], nullptr, 10);
  std::filesystem::create_directories(folder);
  size_t written = 0;
  for (const speech_test::FamilyFixture& family : speech_test::family_fixtures()) {
    const std::string valid = folder + "/" + family.name + ".gguf";
    if (!family.write(valid)) {
      std::fprintf(stderr, "gguf_seed_writer: could not write %s\n", valid.c_str());
      return 1;
    }
    if (std::filesystem::file_size(valid) > largest) {
      std::filesystem::remove(valid);
      std::printf("gguf seeds: %s left out (its tiny model is larger than %ju bytes)\n", family.name,
                  largest);
      continue;
    }
    written += 1 + speech_test::write_crafted_numbers(valid, folder, family.name, true).size();
  }
  std::printf("gguf seeds: %zu files in %s\n", written, folder.c_str());
  return 0;
}
