#pragma once
// Crafted numbers in a model file's metadata, the kind a hostile or broken converter writes:
// every numeric key of a valid file set in turn to a value the graphs cannot hold (zero, the
// largest signed and unsigned 32-bit values, NaN, infinities, negatives).

#include <string>
#include <vector>

namespace speech_test {

struct CraftedFile {
  std::string key;    // the key that was changed
  std::string value;  // the value written, as text
  std::string path;   // the file written
};

// Writes one file per numeric key of `valid_path` and crafted value into `dir`, each named
// "<stem>-<n>.gguf". With `one_value_per_key`, each key gets only one of the values (in turn),
// for a small seed set. Empty when the valid file cannot be read.
std::vector<CraftedFile> write_crafted_numbers(const std::string& valid_path, const std::string& dir,
                                               const std::string& stem, bool one_value_per_key = false);

}  // namespace speech_test
