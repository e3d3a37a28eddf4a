// A fixture's model file written to a temporary file and loaded through the C interface, the
// edits that make a malformed one, and the check that such a file is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {

using KeyEdit = std::function<void(GgufFixture&)>;
using SpecEdit = std::function<void(std::vector<TensorSpec>&)>;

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

// Edits that make the malformed files of a refusal table.
KeyEdit set_u32(std::string key, uint32_t value);
KeyEdit set_f32(std::string key, float value);
KeyEdit set_str(std::string key, std::string value);
SpecEdit retype(std::string name, int type);
SpecEdit drop(std::string name);

}  // namespace speech_test
