#pragma once
// A generated tiny model of every family, for checks every family must pass.

#include <functional>
#include <ostream>
#include <span>
#include <string>

namespace speech_test {

struct FamilyFixture {
  const char* name;
  std::function<bool(const std::string&)> write;
  bool pads = false;  // the family pads every recording to whole windows before framing
};

// Test names and failure messages show the family's name.
inline void PrintTo(const FamilyFixture& family, std::ostream* out) {
  *out << family.name;
}

std::span<const FamilyFixture> family_fixtures();

}  // namespace speech_test
