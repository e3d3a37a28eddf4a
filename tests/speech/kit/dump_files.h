// Reading back the tensor dumps a run wrote (TRANSCRIBE_DUMP_DIR): values, shape and stage of
// each, and a table check of which dumps a run must have written. Dumping is switched on once
// per process, so a test binary that dumps shares one folder for all its tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/debug_dump.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {

struct Dumped {
  bool found = false;
  std::vector<float> values;
  std::vector<int64_t> shape;  // outermost first
  std::string stage;
};

struct ExpectedDump {
  std::string name;
  std::string stage;
  std::vector<int64_t> shape;  // outermost first
};

// The text value of `key` in a dump's JSON sidecar; empty when absent.
inline std::string dump_json_string(const std::string& json, const std::string& key) {
  const std::string open = "\"" + key + "\": \"";
  const size_t at = json.find(open);
  if (at == std::string::npos) return {};
  const size_t from = at + open.size();
  return json.substr(from, json.find('"', from) - from);
}

// Values, shape and stage of the dump `name`; `found` false when the run wrote none.
inline Dumped read_dump(const TempDir& dir, const std::string& name) {
  Dumped d;
  std::ifstream in(dir.file(name + ".json"));
  if (!in) return d;
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  d.found = true;
  d.stage = dump_json_string(json, "stage");
  const std::vector<unsigned char> raw = read_file_bytes(dir.file(name + ".f32"));
  d.values.resize(raw.size() / sizeof(float));
  if (!d.values.empty()) std::memcpy(d.values.data(), raw.data(), d.values.size() * sizeof(float));
  const size_t open = json.find("\"shape\": [");
  if (open == std::string::npos) return d;
  std::stringstream dims(json.substr(open + 10, json.find(']', open) - open - 10));
  for (std::string dim; std::getline(dims, dim, ',');) d.shape.push_back(std::stoll(dim));
  return d;
}

// The process's dump folder: the first call points TRANSCRIBE_DUMP_DIR at it and switches
// dumping on; null when dumping was already switched off in this process.
inline const TempDir* process_dump_dir() {
  static const TempDir dir;
  static const bool on = [] {
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    const bool enabled = transcribe::debug_dump_init();
    unsetenv("TRANSCRIBE_DUMP_DIR");
    return enabled;
  }();
  return on ? &dir : nullptr;
}

// Removes every dump in the folder, so that a test sees only what its own run wrote.
inline void clear_dumps(const TempDir& dir) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ignored))
    std::filesystem::remove(entry.path(), ignored);
}

// One failure per dump that is missing or has another stage or shape.
inline void expect_dumps(const TempDir& dir, const std::vector<ExpectedDump>& table) {
  for (const ExpectedDump& want : table) {
    const Dumped got = read_dump(dir, want.name);
    if (!got.found) {
      ADD_FAILURE() << "no dump " << want.name;
      continue;
    }
    EXPECT_EQ(got.stage, want.stage) << want.name;
    EXPECT_EQ(got.shape, want.shape) << want.name;
    int64_t count = 1;
    for (int64_t n : want.shape) count *= n;
    EXPECT_EQ(static_cast<int64_t>(got.values.size()), count) << want.name;
  }
}

}  // namespace speech_test
