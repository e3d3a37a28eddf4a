// A fixture's model file written to a temporary file and loaded through the C interface, the
// edits that make a malformed one, and the check that such a file is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {

// The load's status and model; the model is freed with this.
struct LoadedFile {
  transcribe_status status = TRANSCRIBE_OK;
  transcribe_model* model = nullptr;

  LoadedFile() = default;
  ~LoadedFile() { transcribe_model_free(model); }
  LoadedFile(const LoadedFile&) = delete;
  LoadedFile& operator=(const LoadedFile&) = delete;

  template <class Model>
  const Model& as() const {
    return *static_cast<const Model*>(model);
  }
  transcribe_capabilities caps() const;
};

// Writes the file with `write` (a failed write fails the test) and loads it.
void load_written(LoadedFile& out, const std::function<bool(const std::string& path)>& write);

// The spec named `name`; null when there is none.
TensorSpec* find_spec(std::vector<TensorSpec>& specs, const std::string& name);

// One malformed file: the edits that make it and the error line its refusal logs.
struct RefusalCase {
  const char* name;
  KeyEdit keys;
  SpecEdit tensors;
  std::string message;
};

// Loads every case through `load` and expects it refused with `status`, without a model,
// and its message logged as an error.
void expect_refusals(const std::vector<RefusalCase>& cases,
                     const std::function<void(LoadedFile&, const RefusalCase&)>& load,
                     transcribe_status status = TRANSCRIBE_ERR_GGUF_LOAD);

// Writes a file with `write`, loads it and expects the load to end with `status`, without a
// model, and `message` logged at any level.
void expect_file_refused(const std::function<bool(const std::string& path)>& write, int status,
                         const std::string& message);

// Writes a file with `write`, loads it and expects `status`, a model exactly when that is
// TRANSCRIBE_OK, and `message` (unless empty) logged at any level.
void expect_load_status(const std::function<bool(const std::string& path)>& write, transcribe_status status,
                        const std::string& message);

// Edits that make the files of a loading test's tables (`using namespace
// speech_test::file_edits` names them all).
namespace file_edits {
KeyEdit set_u32(std::string key, uint32_t value);
KeyEdit set_f32(std::string key, float value);
KeyEdit set_str(std::string key, std::string value);
KeyEdit set_bool(std::string key, bool value);
KeyEdit remove_key(std::string key);
KeyEdit remove_tensor(std::string name);  // of a fixture that writes its tensors with its keys
SpecEdit retype(std::string name, int type);
SpecEdit drop(std::string name);
// The tensor `name` given extents `ne` and fresh random values from `seed`.
SpecEdit reshape(std::string name, std::vector<int64_t> ne, uint32_t seed = 3);
}  // namespace file_edits
using namespace file_edits;

// Writes `tiny` with the family fixture's `write_gguf` (found in the fixture's own namespace),
// changed by the edits, and loads it.
template <class Tiny>
void load_fixture(LoadedFile& out, const Tiny& tiny, const KeyEdit& keys = {}, const SpecEdit& tensors = {}) {
  load_written(out, [&](const std::string& path) { return write_gguf(tiny, path, keys, tensors); });
}

// Expects every case's file, `tiny` changed by the case's edits, refused as `expect_refusals` does.
template <class Tiny>
void expect_fixture_refusals(const Tiny& tiny, const std::vector<RefusalCase>& cases) {
  expect_refusals(cases,
                  [&tiny](LoadedFile& l, const RefusalCase& c) { load_fixture(l, tiny, c.keys, c.tensors); });
}

// One file the loader accepts: the key edits that make it and what its load must show.
template <class Loaded>
struct AcceptedCase {
  const char* name;
  KeyEdit keys;
  std::function<void(const Loaded&)> check;
};

// Loads every case's file, `tiny` changed by the case's edits, expects it loaded and runs its check.
template <class Loaded, class Tiny>
void expect_accepted(const Tiny& tiny, const std::vector<AcceptedCase<Loaded>>& cases) {
  for (const AcceptedCase<Loaded>& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load_fixture(l, tiny, c.keys);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    c.check(l);
  }
}

}  // namespace speech_test
