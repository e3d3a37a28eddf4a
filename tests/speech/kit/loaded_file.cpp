/*
 * Turns a writer callback into a loaded model or a checked refusal: each helper has the callback
 * write a temporary file, loads it through the C interface and compares status, model and log. The
 * edits at the end are closures that change a fixture's keys or its tensor specs, so a test can
 * describe a malformed file as a table row. Both refusal checks expect a null model as well as the
 * status and the logged message.
 */
#include "tests/speech/kit/loaded_file.h"

#include <gtest/gtest.h>

#include "tests/speech/kit/log_capture.h"

namespace speech_test {

transcribe_capabilities LoadedFile::caps() const {
  transcribe_capabilities c;
  c.struct_size = sizeof c;
  EXPECT_EQ(transcribe_model_get_capabilities(model, &c), TRANSCRIBE_OK);
  return c;
}

void load_written(LoadedFile& out, const std::function<bool(const std::string& path)>& write) {
  TempDir dir;
  // A failed write returns here with `out` untouched: a fresh one still reads TRANSCRIBE_OK with a
  // null model, so the status alone does not prove a load.
  ASSERT_TRUE(write(dir.file("m.gguf")));
  out.status = transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &out.model);
}

TensorSpec* find_spec(std::vector<TensorSpec>& specs, const std::string& name) {
  // The first match wins. The pointer leads into `specs` and lasts only until the vector
  // reallocates or erases elements at or before it.
  for (TensorSpec& t : specs)
    if (t.name == name) return &t;
  return nullptr;
}

void expect_refusals(const std::vector<RefusalCase>& cases,
                     const std::function<void(LoadedFile&, const RefusalCase&)>& load,
                     transcribe_status status) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps an earlier case's message from satisfying this one. Being
    // declared before `l`, it also outlives the model's release.
    LogCapture log;
    LoadedFile l;
    load(l, c);
    EXPECT_EQ(l.status, status);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
  }
}

void expect_file_refused(const std::function<bool(const std::string& path)>& write, int status,
                         const std::string& message) {
  TempDir dir;
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(write(path));
  // Capturing starts after the write, so only messages from the load onward are searched.
  LogCapture log;
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), status);
  EXPECT_EQ(model, nullptr);
  EXPECT_TRUE(log.contains(message)) << message;
  // Null on the expected refusal; when the load succeeds against expectation, the checks above do
  // not return, and the model is freed here.
  transcribe_model_free(model);
}

void expect_load_status(const std::function<bool(const std::string& path)>& write, transcribe_status status,
                        const std::string& message) {
  TempDir dir;
  ASSERT_TRUE(write(dir.file("m.gguf")));
  LogCapture log;
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &model), status);
  // Compares two truths, so a model left after a failure and a missing model after a success both
  // fail.
  EXPECT_EQ(model != nullptr, status == TRANSCRIBE_OK);
  if (!message.empty()) {
    EXPECT_TRUE(log.contains(message)) << message;
  }
  transcribe_model_free(model);
}

namespace file_edits {

KeyEdit set_u32(std::string key, uint32_t value) {
  // The key is captured by value, as in the other edits, because the closure runs after this
  // function's parameters are gone.
  return [key, value](GgufFixture& g) { g.set_u32(key, value); };
}

KeyEdit set_f32(std::string key, float value) {
  return [key, value](GgufFixture& g) { g.set_f32(key, value); };
}

KeyEdit set_str(std::string key, std::string value) {
  return [key, value](GgufFixture& g) { g.set_str(key, value); };
}

KeyEdit set_bool(std::string key, bool value) {
  return [key, value](GgufFixture& g) { g.set_bool(key, value); };
}

KeyEdit remove_key(std::string key) {
  return [key](GgufFixture& g) { g.remove_key(key); };
}

KeyEdit remove_tensor(std::string name) {
  return [name](GgufFixture& g) { g.remove_tensor(name); };
}

SpecEdit retype(std::string name, int type) {
  // Needs a spec of that name, unlike `drop`, which leaves the specs as they are when none
  // matches.
  return [name, type](std::vector<TensorSpec>& specs) { find_spec(specs, name)->type = type; };
}

SpecEdit drop(std::string name) {
  return [name](std::vector<TensorSpec>& specs) {
    std::erase_if(specs, [&name](const TensorSpec& s) { return s.name == name; });
  };
}

SpecEdit reshape(std::string name, std::vector<int64_t> ne, uint32_t seed) {
  return [name, ne, seed](std::vector<TensorSpec>& specs) {
    TensorSpec* s = find_spec(specs, name);
    s->ne = ne;
    // Explicit values belong to the old extents; they are removed so that the contents come from
    // `seed`.
    s->values.clear();
    s->seed = seed;
  };
}

}  // namespace file_edits

}  // namespace speech_test
