// Weight loading from GGUF files: checked lookup, host reads, streaming into backend
// buffers (with every size and type checked first) and the CPU F32 promotion.

#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/backends.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/weights.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"

namespace {

using namespace transcribe;
using speech_test::GgufFixture;

// Tests call open() first, since mirror() reads the directory that open() puts in meta_.
// load_tensor_data then fills the mirrored tensors from the file at path_.
class WeightsTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_* needs it. A failed assertion leaves this helper but not the
  // calling test.
  void open(GgufFixture& f) {
    ASSERT_TRUE(f.write(path_));
    ASSERT_EQ(gguf_open_model_meta(&meta_, path_.c_str()), TRANSCRIBE_OK);
  }
  // A weight context mirroring the file's directory, allocated on the CPU.
  void mirror(ggml_type override_type = GGML_TYPE_COUNT, const char* only = nullptr, bool allocate = true) {
    const int64_t n = gguf_get_n_tensors(meta_.gguf);
    // The final true is no_alloc: the context holds tensor headers only, one per file tensor with
    // room for one more. The data memory comes from the backend buffer allocated below.
    ggml_init_params params{ggml_tensor_overhead() * static_cast<size_t>(n + 1), nullptr, true};
    weights_ = ggml_init(params);
    for (int64_t i = 0; i < n; ++i) {
      if (only != nullptr && std::string(only) != gguf_get_tensor_name(meta_.gguf, i)) continue;
      // GGML_TYPE_COUNT stands for "keep the file's type". Any other value is forced on every
      // mirrored tensor, which is how a test sets up a type mismatch.
      ggml_type type = override_type != GGML_TYPE_COUNT ? override_type : gguf_get_tensor_type(meta_.gguf, i);
      ggml_tensor* t = ggml_new_tensor(weights_, type, GGML_MAX_DIMS, gguf_get_tensor_ne(meta_.gguf, i));
      ggml_set_name(t, gguf_get_tensor_name(meta_.gguf, i));
    }
    cpu_ = ggml_backend_cpu_init();
    if (allocate) buffer_ = ggml_backend_alloc_ctx_tensors(weights_, cpu_);
  }
  void TearDown() override {
    // The buffer goes before the backend that allocated it, and the context with the tensor
    // headers goes last. The null checks cover tests that never call mirror().
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    if (cpu_ != nullptr) ggml_backend_free(cpu_);
    if (weights_ != nullptr) ggml_free(weights_);
  }
  speech_test::TempDir dir_;
  // Uses dir_ in its initialiser, so dir_ has to stay declared above it.
  std::string path_ = dir_.file("w.gguf");
  ModelMeta meta_;
  ggml_context* weights_ = nullptr;
  ggml_backend_t cpu_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  speech_test::LogCapture log_;
};

TEST_F(WeightsTest, TensorsStreamIntoTheBackend) {
  GgufFixture f;
  f.set_str("general.architecture", "kit_test")
      .add_f32_tensor_values("a", {3}, {1, 2, 3})
      .add_f16_tensor("b", {8, 2});
  open(f);
  mirror();
  ASSERT_EQ(load_tensor_data(&meta_, meta_.gguf, weights_, "fam"), TRANSCRIBE_OK);
  float values[3];
  ggml_backend_tensor_get(ggml_get_tensor(weights_, "a"), values, 0, sizeof values);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[2], 3.0f);
}

TEST_F(WeightsTest, TypeAndSizeAreCheckedBeforeCopying) {
  GgufFixture f;
  f.set_str("general.architecture", "kit_test").add_f16_tensor("b", {8, 2});
  open(f);
  // The 8 x 2 tensor has 16 elements: 32 bytes as F16 in the file, 64 as F32 here. Both numbers
  // appear in the expected message.
  mirror(GGML_TYPE_F32);
  EXPECT_EQ(load_tensor_data(&meta_, meta_.gguf, weights_, "fam"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(
      log_.contains("fam: tensor \"b\" in the file is f16 (32 bytes) but the model expects f32 (64 bytes)"));
}

TEST_F(WeightsTest, MissingTensorAndTruncatedFile) {
  GgufFixture f;
  f.set_str("general.architecture", "kit_test").add_f32_tensor("a", {64});
  open(f);
  mirror();
  ggml_tensor* extra = nullptr;
  {
    // A weight the file does not have.
    ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    extra = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(extra, "absent");
    // The loader looks for each tensor of the context in the file, so a context with one unknown
    // name is enough to fail. It has no buffer either, but the missing name is what gets reported.
    EXPECT_EQ(load_tensor_data(&meta_, meta_.gguf, ctx, "fam"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log_.contains("fam: tensor \"absent\" not in gguf data"));
    ggml_free(ctx);
  }
  std::vector<unsigned char> bytes = speech_test::read_file_bytes(path_);
  // The tensor takes 64 * 4 = 256 bytes at the end of the file. meta_ was read before the cut and
  // still describes the full size, so the loss shows up only when the data is read.
  bytes.resize(bytes.size() - 10);
  ASSERT_TRUE(speech_test::write_file_bytes(path_, bytes));
  EXPECT_EQ(load_tensor_data(&meta_, meta_.gguf, weights_, "fam"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("fam: short read for tensor \"a\" (256 bytes)"));
  // The loader opens the file again by path, so an already parsed directory does not help once the
  // file is gone. The status equals that of the short read; only the message tells them apart.
  std::remove(path_.c_str());
  EXPECT_EQ(load_tensor_data(&meta_, meta_.gguf, weights_, "fam"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("fam: failed to reopen " + path_ + " for tensor data"));
}

// The weights are the model's own copy: the file cut to nothing, then written over with other
// bytes, leaves every loaded value as it was read.
TEST_F(WeightsTest, LoadedWeightsOutliveChangesToTheFile) {
  // Covers a plain, a half-precision and a block-quantised type. The rows of "q" are 32 wide
  // because Q8_0 packs 32 elements to a block.
  GgufFixture f;
  f.set_str("general.architecture", "kit_test")
      .add_f32_tensor_values("a", {3}, {1, 2, 3})
      .add_f16_tensor("b", {8, 2}, 5)
      .add_tensor_values("q", {32, 2}, GGML_TYPE_Q8_0, std::vector<float>(64, 0.5f));
  open(f);
  mirror();
  ASSERT_EQ(load_tensor_data(&meta_, meta_.gguf, weights_, "fam"), TRANSCRIBE_OK);
  // This copy has to be taken before the file is overwritten, as it is the reference for the
  // comparison below.
  const std::vector<unsigned char> file = speech_test::read_file_bytes(path_);
  ASSERT_TRUE(speech_test::write_file_bytes(path_, {}));
  ASSERT_TRUE(speech_test::write_file_bytes(path_, std::vector<unsigned char>(file.size(), 0xA5)));
  for (const char* name : {"a", "b", "q"}) {
    SCOPED_TRACE(name);
    const ggml_tensor* t = ggml_get_tensor(weights_, name);
    const int64_t id = gguf_find_tensor(meta_.gguf, name);
    // Tensor offsets count from the start of the data section, so the position in the file is the
    // sum of both.
    const size_t at = gguf_get_data_offset(meta_.gguf) + gguf_get_tensor_offset(meta_.gguf, id);
    std::vector<unsigned char> held(ggml_nbytes(t));
    ggml_backend_tensor_get(t, held.data(), 0, held.size());
    EXPECT_EQ(std::memcmp(held.data(), file.data() + at, held.size()), 0);
  }
}

TEST_F(WeightsTest, HostReadsOfSmallTensors) {
  GgufFixture f;
  f.set_str("general.architecture", "kit_test")
      .add_f32_tensor_values("fb", {2, 2}, {1, 2, 3, 4})
      .add_f16_tensor("half", {4});
  open(f);
  // Starts non-empty to prove that a failed read clears the vector instead of leaving old values
  // in it.
  std::vector<float> out = {9};
  // The result is a code: 0 for success, 1 for an absent tensor, 2 for a wrong type, 3 for a wrong
  // element count. Absence is the one failure that logs nothing, and that has to be checked before
  // the next calls write to the log.
  EXPECT_EQ(read_f32_tensor_host(meta_.gguf, &meta_, "absent", 0, "fam", &out), 1);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(read_f32_tensor_host(meta_.gguf, &meta_, "half", 0, "fam", &out), 2);
  EXPECT_TRUE(log_.contains("fam: tensor \"half\" has type 1, expected F32 (0)"));
  EXPECT_EQ(read_f32_tensor_host(meta_.gguf, &meta_, "fb", 5, "fam", &out), 3);
  EXPECT_TRUE(log_.contains("fam: tensor \"fb\" has 4 elements, expected 5"));
  EXPECT_EQ(read_f32_tensor_host(meta_.gguf, &meta_, "fb", 4, "fam", &out), 0);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(WeightsTest, CheckedLookup) {
  GgufFixture f;
  f.set_str("general.architecture", "kit_test").add_f32_tensor("v", {384}).add_f32_tensor("m", {384, 2});
  open(f);
  mirror();
  const int f32[] = {GGML_TYPE_F32};
  const int f16_q8[] = {GGML_TYPE_F16, GGML_TYPE_Q8_0};
  const int64_t ne384[] = {384};
  const int64_t ne_m[] = {384, 3};
  // One expected dimension matches because the tensor's remaining dimensions are 1.
  EXPECT_NE(lookup_tensor_checked(weights_, "v", f32, 1, ne384, 1, "fam"), nullptr);
  struct Case {
    const char* name;
    const int* types;
    size_t n_types;
    const int64_t* ne;
    size_t n_ne;
    const char* message;
  };
  // An empty type list accepts no type at all. With n_ne = 5 the array still holds one value, so
  // the count must be refused before any dimension is read. The last row shows that dimensions
  // beyond the expected ones must be 1: {384} does not match {384, 2}.
  const Case cases[] = {
      {"nope", f32, 1, ne384, 1, "fam: missing tensor \"nope\""},
      {"v", f16_q8, 2, ne384, 1, "fam: tensor \"v\" type mismatch: expected one of {f16,q8_0}, got f32"},
      {"v", f32, 0, ne384, 1, "fam: tensor \"v\" type mismatch: expected one of {}, got f32"},
      {"v", f32, 1, ne384, 0, "fam: bad expected_ne size 0 for \"v\""},
      {"v", f32, 1, ne384, 5, "fam: bad expected_ne size 5 for \"v\""},
      {"m", f32, 1, ne_m, 2, "fam: tensor \"m\" shape mismatch: expected ne[1]=3, got 2"},
      {"m", f32, 1, ne384, 1, "fam: tensor \"m\" has unexpected non-1 ne[1]=2 (rank too high)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup_tensor_checked(weights_, c.name, c.types, c.n_types, c.ne, c.n_ne, "fam"), nullptr)
        << c.message;
    // The log is not cleared between cases. That works because the messages all differ; a new case
    // with a repeated message would pass on the older entry.
    EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
  }
}

TEST_F(WeightsTest, PointwiseWeightsArePromotedOnTheCpu) {
  GgufFixture f;
  f.set_str("general.architecture", "kit_test").add_f16_tensor("pw", {4, 3}, 3);
  open(f);
  mirror();
  ASSERT_EQ(load_tensor_data(&meta_, meta_.gguf, weights_, "fam"), TRANSCRIBE_OK);
  BackendSelection sel;
  ASSERT_EQ(select_backends(TRANSCRIBE_BACKEND_CPU, nullptr, "fam", &sel), TRANSCRIBE_OK);
  ggml_tensor* weight = ggml_get_tensor(weights_, "pw");
  // Promotion redirects the pointer in weight, so the source tensor is kept here for the
  // comparisons and for the second half of the test.
  ggml_tensor* const original = weight;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  // Each slot pairs the address of the model's pointer with the tensor to convert. On success the
  // pointer leads to a new F32 tensor, whose context and buffer are handed back for the caller to
  // free.
  ASSERT_EQ(promote_conv_pw_f32(&sel, {{&weight, original}}, "fam", &ctx, &buffer), TRANSCRIBE_OK);
  ASSERT_NE(weight, original);
  EXPECT_EQ(weight->type, GGML_TYPE_F32);
  EXPECT_STREQ(ggml_get_name(weight), "pw");
  std::vector<ggml_fp16_t> half(12);
  // 12 elements take 24 bytes as F16 and 48 as F32 in the read below.
  ggml_backend_tensor_get(original, half.data(), 0, 24);
  std::vector<float> promoted(12);
  ggml_backend_tensor_get(weight, promoted.data(), 0, 48);
  EXPECT_EQ(promoted[5], ggml_fp16_to_fp32(half[5]));
  EXPECT_TRUE(log_.contains("fam: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);

  // Nothing to do without slots or on another primary.
  ggml_context* none_ctx = nullptr;
  ggml_backend_buffer_t none_buffer = nullptr;
  EXPECT_EQ(promote_conv_pw_f32(&sel, {}, "fam", &none_ctx, &none_buffer), TRANSCRIBE_OK);
  // Set by hand, so the test needs no Vulkan device: the primary kind alone turns promotion off.
  sel.primary_kind = TRANSCRIBE_BACKEND_KIND_VULKAN;
  // weight still points into the context freed above and must be reset before it is used again.
  weight = original;
  EXPECT_EQ(promote_conv_pw_f32(&sel, {{&weight, original}}, "fam", &none_ctx, &none_buffer), TRANSCRIBE_OK);
  EXPECT_EQ(weight, original);
  EXPECT_EQ(none_ctx, nullptr);
}

}  // namespace
