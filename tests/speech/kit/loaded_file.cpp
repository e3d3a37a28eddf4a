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
  ASSERT_TRUE(write(dir.file("m.gguf")));
  out.status = transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &out.model);
}

TensorSpec* find_spec(std::vector<TensorSpec>& specs, const std::string& name) {
  for (TensorSpec& t : specs)
    if (t.name == name) return &t;
  return nullptr;
}

void expect_refusals(const std::vector<RefusalCase>& cases,
                     const std::function<void(LoadedFile&, const RefusalCase&)>& load,
                     transcribe_status status) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LoadedFile l;
    load(l, c);
    EXPECT_EQ(l.status, status);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
  }
}

}  // namespace speech_test
