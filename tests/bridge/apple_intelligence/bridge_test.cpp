/*
 * Exercises the bridge on two levels: the C functions that hand out and free response records, and
 * the core logic, driven by an OnDeviceSystem whose answers are scripted callbacks. The core
 * weighs the system's version and availability, prefers the guided generation and falls back to
 * the plain one, and puts either a response or an error into the record. The tests own such
 * records through a smart pointer, so a failed assertion that leaves a test early still frees
 * them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/apple_intelligence/apple_intelligence.h"
#include "bridge/apple_intelligence/bridge_core.h"

namespace parlen::bridge {
namespace {

// Gives a record back through the bridge's own free function, since unique_ptr's default would
// call delete on memory handed out by a C interface.
struct Released {
  void operator()(AppleLLMResponse* r) const { free_apple_llm_response(r); }
};
using Record = std::unique_ptr<AppleLLMResponse, Released>;

TEST(AppleIntelligenceBridge, LinuxReportsAnUnsupportedSystem) {
  EXPECT_EQ(is_apple_intelligence_available(), 0);
  Record r(process_text_with_system_prompt_apple("Clean this up.", "hello", 0));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->success, 0);
  EXPECT_EQ(r->response, nullptr);
  ASSERT_NE(r->error_message, nullptr);
  EXPECT_STREQ(r->error_message, "Apple Intelligence requires macOS 26 or newer.");
}

// Each record is freed in a child process: glibc aborts on an invalid or double free, and the
// child's exit status then names the case that failed instead of ending the whole test run.
TEST(AppleIntelligenceBridgeDeathTest, FreeAcceptsNullAndPartialRecords) {
  struct Case {
    const char* what;
    const char* response;
    const char* error_message;
  };
  // The first two rows hold the same texts and are told apart by address alone: row 0 passes a
  // null pointer, the second a zeroed record.
  const Case cases[] = {
      {"no record", nullptr, nullptr},          {"empty record", nullptr, nullptr},
      {"error only", nullptr, "only an error"}, {"response only", "only a response", nullptr},
      {"both texts", "a response", "an error"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          AppleLLMResponse* r = nullptr;
          if (&c != &cases[0]) {
            // calloc leaves both text pointers null, so a row sets only the texts it has. strdup
            // makes heap copies, because a string literal must not be given to free.
            r = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
            if (c.response) r->response = strdup(c.response);
            if (c.error_message) r->error_message = strdup(c.error_message);
          }
          free_apple_llm_response(r);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

// Builds a system with fixed answers; nullopt stands for a generation that failed. The lambdas
// hold copies of the arguments, so the system can outlive this call. The error is filled in even
// beside a text, which lets the tests show that it is then ignored.
OnDeviceSystem scripted(bool version, bool available, std::optional<std::string> guided,
                        std::optional<std::string> plain, std::string plain_error = "plain failed") {
  return OnDeviceSystem{
      [=] { return version; },
      [=] { return available; },
      [=](const std::string&, const std::string&) {
        return GenerationOutcome{guided, "guided failed"};
      },
      [=](const std::string&, const std::string&) {
        return GenerationOutcome{plain, plain_error};
      },
  };
}

TEST(AppleIntelligenceBridge, OutcomesBySystemState) {
  struct Case {
    OnDeviceSystem system;
    int32_t available;
    int32_t success;
    const char* text;
  };
  // The first two rows script successful generations too, so they would fail if the version or
  // availability were not respected. In the last row both generations fail and the plain one's
  // error is reported, although the system still counts as available.
  const Case cases[] = {
      {scripted(false, true, "x", "y"), 0, 0, "Apple Intelligence requires macOS 26 or newer."},
      {scripted(true, false, "x", "y"), 0, 0,
       "Apple Intelligence is not currently available on this device."},
      {scripted(true, true, "guided text", "plain text"), 1, 1, "guided text"},
      {scripted(true, true, std::nullopt, "plain text"), 1, 1, "plain text"},
      {scripted(true, true, std::nullopt, std::nullopt), 1, 0, "plain failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(availability(c.system), c.available);
    Record r(process_text(c.system, "", "user", 0));
    EXPECT_EQ(r->success, c.success);
    EXPECT_STREQ(c.success ? r->response : r->error_message, c.text);
    // The text that does not apply must be null, so a caller can tell the outcomes apart by
    // pointer as well.
    EXPECT_EQ(c.success ? r->error_message : r->response, nullptr);
  }
}

TEST(AppleIntelligenceBridge, WordLimit) {
  // White space is rewritten only when words are cut: "one two  three four" at 3 becomes "one two
  // three", while "one two  three" at 3 keeps its double space. Zero and negative limits mean no
  // limit.
  const std::tuple<const char*, int32_t, const char*> cases[] = {
      {"one two  three four", 3, "one two three"},      {"one two  three", 3, "one two  three"},
      {"one\ntwo\tthree", 3, "one\ntwo\tthree"},        {"one two three four", 0, "one two three four"},
      {"one two three four", -5, "one two three four"}, {"  one   two  ", 1, "one"},
  };
  for (const auto& [text, limit, expected] : cases) EXPECT_EQ(limit_words(text, limit), expected) << text;
  Record r(process_text(scripted(true, true, "a b c d", std::nullopt), "p", "u", -5));
  EXPECT_STREQ(r->response, "a b c d");
  Record cut(process_text(scripted(true, true, "a b c d", std::nullopt), "p", "u", 3));
  EXPECT_STREQ(cut->response, "a b c");
}

TEST(AppleIntelligenceBridge, InvalidUtf8InputIsReplaced) {
  std::string seen;
  OnDeviceSystem system = scripted(true, true, std::nullopt, std::nullopt);
  // Replaces the guided callback to record the text that reaches the generator. It captures by
  // reference, so seen has to outlive the calls.
  system.guided = [&](const std::string&, const std::string& text) {
    seen = text;
    return GenerationOutcome{text, {}};
  };
  // The literals are split because "b" is a hex digit and would be read as part of the escape
  // before it.
  Record r(process_text(system, "p",
                        "a\xff"
                        "b\xe2\x82",
                        0));
  EXPECT_EQ(seen,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace parlen::bridge
