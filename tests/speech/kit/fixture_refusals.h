// Parameterised refusal tests of a family fixture's files: one malformed file a case.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/speech/kit/loaded_file.h"

namespace speech_test {

// One malformed file: the edits of the keys, of the tensors and of the fixture `Tiny` itself
// that make it, and the status and error line its load ends with.
template <class Tiny>
struct FixtureRefusal {
  const char* name;
  KeyEdit keys;
  SpecEdit tensors;
  std::function<void(Tiny&)> model;
  int status;
  std::string message;
};

// Writes the default `Tiny` changed by the case's edits with the fixture's `write_gguf` (found
// in the fixture's own namespace) and expects it refused as the case says.
template <class Tiny>
void expect_fixture_refused(const FixtureRefusal<Tiny>& c) {
  Tiny m;
  if (c.model) c.model(m);
  expect_file_refused([&](const std::string& path) { return write_gguf(m, path, c.keys, c.tensors); },
                      c.status, c.message);
}

}  // namespace speech_test
