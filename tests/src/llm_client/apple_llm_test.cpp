#include "src/llm_client/apple_llm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace parlen::llm {
namespace {

// A scripted bridge: one record (or null) per call, and counts of calls and releases.
struct FakeBridge {
  static inline int process_calls = 0;
  static inline int released = 0;
  static inline bool return_null = false;
  static inline int32_t success = 1;
  static inline const char* response = nullptr;
  static inline const char* error = nullptr;
  static inline int32_t last_max_tokens = 0;

  static void reset() {
    process_calls = released = 0;
    return_null = false;
    success = 1;
    response = error = nullptr;
    last_max_tokens = 0;
  }
  static int32_t available() { return 1; }
  static AppleLLMResponse* process(const char*, const char*, int32_t max_tokens) {
    ++process_calls;
    last_max_tokens = max_tokens;
    if (return_null) return nullptr;
    auto* r = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
    r->success = success;
    r->response = response ? strdup(response) : nullptr;
    r->error_message = error ? strdup(error) : nullptr;
    return r;
  }
  static void release(AppleLLMResponse* r) {
    ++released;
    std::free(r->response);
    std::free(r->error_message);
    std::free(r);
  }
  static AppleLlmBridge bridge() { return {available, process, release}; }
};

class ProcessWithAppleLlm : public ::testing::Test {
 protected:
  void SetUp() override { FakeBridge::reset(); }
  AppleLlmBridge bridge = FakeBridge::bridge();
};

TEST_F(ProcessWithAppleLlm, NulByteIsRefusedBeforeTheBridge) {
  Result<std::string> r = process_with_apple_llm("prompt", std::string("abc\0def", 7), 0, bridge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nul byte found in provided data at position: 3");
  Result<std::string> p = process_with_apple_llm(std::string("\0", 1), "text", 0, bridge);
  EXPECT_EQ(p.error(), "nul byte found in provided data at position: 0");
  EXPECT_EQ(FakeBridge::process_calls, 0);
}

TEST_F(ProcessWithAppleLlm, NullRecord) {
  FakeBridge::return_null = true;
  Result<std::string> r = process_with_apple_llm("p", "t", 0, bridge);
  EXPECT_EQ(r.error(), "Null response from Apple LLM");
  EXPECT_EQ(FakeBridge::released, 0);
}

TEST_F(ProcessWithAppleLlm, RecordOutcomes) {
  struct Case {
    int32_t success;
    const char* response;
    const char* error;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {1, "rewritten", nullptr, true, "rewritten"},
      {1, nullptr, nullptr, true, ""},
      {0, nullptr, nullptr, false, "Unknown error"},
      {0, nullptr, "model busy", false, "model busy"},
      {1, "bad \xff byte", nullptr, true, "bad \xEF\xBF\xBD byte"},
      {0, nullptr, "bad \xc3", false, "bad \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    FakeBridge::reset();
    FakeBridge::success = c.success;
    FakeBridge::response = c.response;
    FakeBridge::error = c.error;
    Result<std::string> r = process_with_apple_llm("p", "t", 7, bridge);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.text);
    EXPECT_EQ(FakeBridge::released, 1);
    EXPECT_EQ(FakeBridge::last_max_tokens, 7);
  }
}

TEST(ProcessWithAppleLlmOnLinux, TheRealBridgeReportsUnsupported) {
  EXPECT_EQ(system_apple_llm_bridge().is_available(), 0);
  Result<std::string> r = process_with_apple_llm("p", "t", 0);
  EXPECT_EQ(r.error(), "Apple Intelligence requires macOS 26 or newer.");
}

}  // namespace
}  // namespace parlen::llm
