// Tensor dumps. Dumping is switched on once per process, so this binary sets
// TRANSCRIBE_DUMP_DIR before the first call.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/support/comma_decimal_locale.h"

namespace {

using namespace transcribe;

// A file that cannot be opened gives an empty string, so a sidecar that was never written shows up
// as a failed comparison in the calling test.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory is made and dumping switched on once for the whole suite, since a second
// initialisation has no effect. All tests therefore write into the same directory, and each uses
// tensor names of its own so that none reads another's file.
class DebugDumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new speech_test::TempDir();
    ::setenv("TRANSCRIBE_DUMP_DIR", dir_->path().c_str(), 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(debug_dump_init());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "transcribe-debug: dumping tensors to " + dir_->path() + "\n");
    ::setenv("TRANSCRIBE_DUMP_DIR", "/nonexistent", 1);
    // The tests below look for their files in dir_, so they also depend on this second path being
    // ignored.
    EXPECT_TRUE(debug_dump_init());  // initialised once: later changes do nothing
  }
  static void TearDownTestSuite() {
    delete dir_;
    ::unsetenv("TRANSCRIBE_DUMP_DIR");
  }
  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite. It is static
  // because those functions run without a test object.
  static speech_test::TempDir* dir_;
};
speech_test::TempDir* DebugDumpTest::dir_ = nullptr;

TEST_F(DebugDumpTest, HostArrayWithScope) {
  // The scope is put in front of the name as it stands, so it has to bring its own trailing dot.
  debug_push_scope("enc.layer0.");
  const float data[6] = {1, 2, 3, 4, 5, -6};
  const int64_t shape[2] = {2, 3};
  dump_host_f32("mel", data, 6, shape, 2, "frontend");
  debug_pop_scope();
  const std::vector<unsigned char> raw = speech_test::read_file_bytes(dir_->file("enc.layer0.mel.f32"));
  // Six floats of four bytes each, with no header.
  ASSERT_EQ(raw.size(), 24u);
  // The whole sidecar is compared, so key order and spacing count too. The mean is (1 + 2 + 3 + 4
  // + 5 - 6) / 6 = 1.5. For a host array the scope is part of "name" as well as of the file name.
  EXPECT_EQ(read_text(dir_->file("enc.layer0.mel.json")),
            "{\n"
            "  \"name\": \"enc.layer0.mel\",\n"
            "  \"stage\": \"frontend\",\n"
            "  \"shape\": [2, 3],\n"
            "  \"dtype\": \"f32\",\n"
            "  \"layout\": \"row-major\",\n"
            "  \"min\": -6,\n"
            "  \"max\": 5,\n"
            "  \"mean\": 1.5,\n"
            "  \"source\": { \"kind\": \"transcribe\" }\n"
            "}\n");
}

// The sidecar's numbers are JSON under every numeric locale (here German, whose decimal
// separator is a comma), with nine significant digits.
TEST_F(DebugDumpTest, SidecarNumbersCarryAPointInEveryLocale) {
  // The locale has to be in force before the dump, because the number formatting of the writer is
  // what is being tested.
  parlen_test::CommaDecimalNumbers german;
  if (!german.ok()) GTEST_SKIP() << "de_DE.UTF-8 cannot be built here (Debian's locales package)";
  const float data[3] = {0.25f, 1.0f / 3.0f, -2.5f};
  const int64_t shape[1] = {3};
  dump_host_f32("thirds", data, 3, shape, 1, nullptr);
  const std::string json = read_text(dir_->file("thirds.json"));
  EXPECT_NE(json.find("  \"min\": -2.5,\n"), std::string::npos) << json;
  // The float nearest to 1/3 is about 0.3333333433, which nine significant digits show as
  // 0.333333343. Six digits would give 0.333333 and no longer identify the float.
  EXPECT_NE(json.find("  \"max\": 0.333333343,\n"), std::string::npos) << json;
  EXPECT_NE(json.find("  \"mean\": -0.638888886,\n"), std::string::npos) << json;
}

TEST_F(DebugDumpTest, GraphTensorKeepsItsOwnNameAndOuterFirstShape) {
  // With no_alloc set to true the context holds only the headers of two tensors. Their data lives
  // in the backend buffer allocated below, so it is written with ggml_backend_tensor_set and the
  // buffer is freed separately.
  ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  // ggml lists the innermost dimension first, so 80 x 3 here must appear as [3, 80] in the
  // sidecar.
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 80, 3);
  ggml_tensor* one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<float> values(240, 0.5f);
  // JSON has no infinity, so one infinite element must turn "max" into null.
  values[7] = std::numeric_limits<float>::infinity();
  ggml_backend_tensor_set(t, values.data(), 0, 240 * sizeof(float));
  float x = 2.0f;
  ggml_backend_tensor_set(one, &x, 0, sizeof x);

  debug_push_scope("dec.");
  // Unlike a host array, a graph tensor takes the scope into its file name only: the file is
  // dec.mel.json while "name" stays "mel". The null stage leaves the "stage" key out.
  dump_tensor("mel", t, nullptr);
  debug_pop_scope();
  dump_tensor("scalar", one, "");
  const std::string json = read_text(dir_->file("dec.mel.json"));
  EXPECT_NE(json.find("\"name\": \"mel\",\n"), std::string::npos);
  EXPECT_NE(json.find("\"shape\": [3, 80],\n"), std::string::npos);
  EXPECT_NE(json.find("\"max\": null,\n"), std::string::npos);
  EXPECT_EQ(json.find("\"stage\""), std::string::npos);
  // A ggml tensor has four dimensions with unused ones set to 1. Those are dropped from the shape,
  // but one must remain for a single element.
  EXPECT_NE(read_text(dir_->file("scalar.json")).find("\"shape\": [1],\n"), std::string::npos);

  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

TEST_F(DebugDumpTest, RefusalsWriteOneLineAndNoFile) {
  const float data[2] = {1, 2};
  const int64_t shape[1] = {2};
  const int64_t wrong[1] = {3};
  const int64_t negative[1] = {-2};
  struct Case {
    std::function<void()> dump;
    const char* message;
  };
  // Each bad argument has its own message, compared in full. The negative shape must be reported
  // as such and not as a product mismatch, so the sign is checked before the product.
  const Case cases[] = {
      {[&] { dump_host_f32("enc/out", data, 2, shape, 1, nullptr); },
       "transcribe-debug: dump_host_f32: rejecting unsafe name \"enc/out\"\n"},
      {[&] { dump_host_f32("a\tb", data, 2, shape, 1, nullptr); },
       "transcribe-debug: dump_host_f32: rejecting unsafe name \"a\tb\"\n"},
      {[&] { dump_host_f32("x", nullptr, 2, shape, 1, nullptr); },
       "transcribe-debug: dump_host_f32(\"x\"): null data or zero elements\n"},
      {[&] { dump_host_f32("x", data, 2, nullptr, 1, nullptr); },
       "transcribe-debug: dump_host_f32(\"x\"): missing shape\n"},
      {[&] { dump_host_f32("x", data, 2, negative, 1, nullptr); },
       "transcribe-debug: dump_host_f32(\"x\"): non-positive shape[0]=-2\n"},
      {[&] { dump_host_f32("x", data, 2, wrong, 1, nullptr); },
       "transcribe-debug: dump_host_f32(\"x\"): shape product 3 != n_elem 2\n"},
      {[&] { dump_tensor("y", nullptr, nullptr); }, "transcribe-debug: dump_tensor(\"y\"): null tensor\n"},
  };
  for (const Case& c : cases) {
    // Capturing anew for each case keeps the messages apart, so an extra line from any one of them
    // fails the exact comparison.
    testing::internal::CaptureStderr();
    c.dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  dump_host_f32("caf\xC3\xA9", data, 2, shape, 1, nullptr);  // non-ASCII names are fine
  EXPECT_EQ(speech_test::read_file_bytes(dir_->file("caf\xC3\xA9.f32")).size(), 8u);
}

// The tensor has a header but no data buffer, so the type has to be checked before any data is
// read.
TEST_F(DebugDumpTest, OnlyF32TensorsAreDumped) {
  ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* half = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
  testing::internal::CaptureStderr();
  dump_tensor("h", half, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "transcribe-debug: dump_tensor(\"h\"): only fp32 supported, got f16\n");
  ggml_free(ctx);
}

}  // namespace
