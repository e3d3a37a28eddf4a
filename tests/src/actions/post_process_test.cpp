// The post-processing step: script conversion, the checks before a request, the structured
// request with its fallback, and how replies become the delivered text.

#include "src/actions/post_process.h"

#include <gtest/gtest.h>

#include "tests/src/managers/history/log_capture.h"
#include "tests/src/managers/model/download/test_http_server.h"

namespace parlen {
namespace {

using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

// Builds a chat-completion reply with one choice whose message carries the given content. The
// braces matter: nlohmann reads a list of string-and-value pairs as an object and other lists as
// arrays, so the triple braces after "choices" give an array holding one object.
TestResponse reply_with(const std::string& content) {
  TestResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
  return response;
}

// Settings with which post-processing goes through: the provider's id, the selected provider id
// and the key of the model are the same "openai", and the selected prompt id matches the only
// prompt. A test can therefore break one of these and know that nothing else stops the request.
AppSettings settings_for(const std::string& base_url, bool structured, const std::string& prompt) {
  AppSettings s;
  PostProcessProvider provider;
  provider.id = "openai";
  provider.label = "OpenAI";
  provider.base_url = base_url;
  provider.supports_structured_output = structured;
  s.post_process_providers = {provider};
  s.post_process_provider_id = "openai";
  s.post_process_models["openai"] = "gpt-test";
  s.post_process_prompts = {LLMPrompt{"p1", "Clean", prompt}};
  s.post_process_selected_prompt_id = "p1";
  return s;
}

// Only the two explicit script tags convert. For "auto" and plain "zh" the result is nullopt, not
// a copy of the input, so a caller can tell "nothing to do" from a conversion.
TEST(ChineseScript, ConvertsToTheSelectedScriptOnly) {
  EXPECT_EQ(convert_chinese_script("简体中文", "zh-Hant"), std::optional<std::string>("簡體中文"));
  EXPECT_EQ(convert_chinese_script("繁體中文", "zh-Hans"), std::optional<std::string>("繁体中文"));
  EXPECT_EQ(convert_chinese_script("简体中文", "auto"), std::nullopt);
  EXPECT_EQ(convert_chinese_script("简体中文", "zh"), std::nullopt);
}

TEST(PostProcess, SkipsWithoutSendingWhenSomethingIsMissing) {
  // Shared by all the cases. If a check let a request through, "never" would come back as the
  // result, and the request count after the loop would no longer be zero.
  TestHttpServer server([](const TestRequest&) { return reply_with("never"); });
  struct Case {
    std::string name;
    // Applied to fresh working settings, so each case has exactly one thing wrong. The blank-text
    // case changes no setting because its fault lies in the text.
    std::function<void(AppSettings&)> change;
    std::string text;
    std::string log;
  };
  // Missing covers both absent and blank: a model of " " and a prompt of " \n" are refused just
  // like an unselected prompt.
  const Case cases[] = {
      {"blank text", [](AppSettings&) {}, "  ", "Post-processing skipped because the transcription is empty"},
      {"no provider", [](AppSettings& s) { s.post_process_provider_id = "none"; }, "x",
       "Post-processing enabled but no provider is selected"},
      {"no model", [](AppSettings& s) { s.post_process_models["openai"] = " "; }, "x",
       "Post-processing skipped because provider 'openai' has no model configured"},
      {"no prompt", [](AppSettings& s) { s.post_process_selected_prompt_id.reset(); }, "x",
       "Post-processing skipped because no prompt is selected"},
      {"unknown prompt", [](AppSettings& s) { s.post_process_selected_prompt_id = "p9"; }, "x",
       "Post-processing skipped because prompt 'p9' was not found"},
      {"blank prompt", [](AppSettings& s) { s.post_process_prompts[0].prompt = " \n"; }, "x",
       "Post-processing skipped because the selected prompt is empty"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    AppSettings s = settings_for(server.url(""), true, "Fix: ${output}");
    c.change(s);
    EXPECT_EQ(post_process_transcription(s, c.text), std::nullopt) << c.name;
    EXPECT_TRUE(log.has({c.log})) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(PostProcess, StructuredRequestSendsThePromptAsSystemMessage) {
  TestHttpServer server([](const TestRequest&) {
    return reply_with("<think>hm</think>\n{\"transcription\": \"Clean\u200B text\"}");
  });
  auto out =
      post_process_transcription(settings_for(server.url(""), true, "Fix ${output} please"), "raw text");
  EXPECT_EQ(out, std::optional<std::string>("Clean text"));
  const auto body = nlohmann::json::parse(server.requests().at(0).body);
  // The transcription travels in the user message, so the placeholder is replaced by nothing and
  // the spaces on either side of it remain: "Fix ${output} please" becomes "Fix  please".
  EXPECT_EQ(body["messages"][0]["content"], "Fix  please");
  EXPECT_EQ(body["messages"][1]["content"], "raw text");
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"], transcription_output_schema());
  EXPECT_FALSE(body.contains("reasoning_effort"));
}

// A reply was received, so it counts as an answer: the whole content is delivered as it came, even
// {"transcription": 5}, and the mismatch shows only as a logged error.
TEST(PostProcess, StructuredRepliesThatAreNotTheSchemaAreUsedRaw) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"transcription": 5})", "Structured output response missing 'transcription' field"},
      {"plain words", "Failed to parse structured output JSON"},
  };
  for (const auto& [content, log_line] : cases) {
    TestHttpServer server([&](const TestRequest&) { return reply_with(content); });
    LogCapture log;
    EXPECT_EQ(post_process_transcription(settings_for(server.url(""), true, "p ${output}"), "raw"),
              std::optional<std::string>(content));
    EXPECT_TRUE(log.has({"[ERROR]", log_line}));
  }
}

TEST(PostProcess, FailedStructuredRequestFallsBackToTheLegacyRequest) {
  TestHttpServer server([](const TestRequest& r) {
    // Only the structured request carries response_format, so this refuses the first attempt and
    // answers the second.
    if (r.body.find("response_format") != std::string::npos) {
      TestResponse refused = reply_with("");
      refused.status = 400;
      refused.body = "schema not supported";
      return refused;
    }
    return reply_with("legacy answer");
  });
  EXPECT_EQ(post_process_transcription(settings_for(server.url(""), true, "Fix: ${output}!"), "raw words"),
            std::optional<std::string>("legacy answer"));
  const auto requests = server.requests();
  // Fatal on purpose, since requests[1] is read next. Two means one structured attempt and one
  // legacy attempt, with no further retries.
  ASSERT_EQ(requests.size(), 2u);
  const auto legacy = nlohmann::json::parse(requests[1].body);
  // The legacy form has no system message: the transcription takes the placeholder's place inside
  // a single user message, giving "Fix: raw words!".
  ASSERT_EQ(legacy["messages"].size(), 1u);
  EXPECT_EQ(legacy["messages"][0]["role"], "user");
  EXPECT_EQ(legacy["messages"][0]["content"], "Fix: raw words!");
}

TEST(PostProcess, UnreachableProviderLeavesTheTextUnchanged) {
  uint16_t port = 0;
  {
    // Started only to learn a port that was free a moment ago. Leaving the block ends the server,
    // so the later connection finds no listener there.
    TestHttpServer gone([](const TestRequest&) { return reply_with(""); });
    port = gone.port();
  }
  LogCapture log;
  EXPECT_EQ(post_process_transcription(
                settings_for("http://127.0.0.1:" + std::to_string(port), false, "p ${output}"), "raw"),
            std::nullopt);
  // The parenthesis is left open because the text after the kind is not part of what this test
  // fixes.
  EXPECT_TRUE(
      log.has({"LLM post-processing failed for provider 'openai': HTTP request failed (kind: connect"}));
}

}  // namespace
}  // namespace parlen
