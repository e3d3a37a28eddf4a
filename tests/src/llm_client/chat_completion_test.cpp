// The chat-completion client and the model list against an HTTP server on 127.0.0.1.

#include "src/llm_client/chat_completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/llm_client/model_list.h"
#include "tests/src/managers/history/log_capture.h"
#include "tests/src/managers/model/download/test_http_server.h"

namespace parlen::llm {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

TestResponse json_reply(int status, std::string body) {
  TestResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

// The error of a call that should have failed, or a marker that shows in the comparison.
template <typename R>
std::string error_text(const R& result) {
  return result.ok() ? std::string("<no error>") : std::string(result.error());
}

PostProcessProvider provider_at(const std::string& id, const std::string& base_url) {
  PostProcessProvider provider;
  provider.id = id;
  provider.label = id == "openai" ? "OpenAI" : id;
  provider.base_url = base_url;
  return provider;
}

// The plainest request, to a custom provider at `base_url`: no key, no prompt or schema, no
// reasoning member.
auto send_plain(const std::string& base_url) {
  return send_chat_completion(provider_at("custom", base_url), "", "m", "x", std::nullopt, std::nullopt,
                              false);
}

const nlohmann::json kSchema = {
    {"type", "object"},
    {"properties",
     {{"transcription",
       {{"type", "string"}, {"description", "The cleaned and processed transcription text"}}}}},
    {"required", {"transcription"}},
    {"additionalProperties", false}};

TEST(ChatCompletion, SendsTheHeadersAndTheBodyMembersInOrder) {
  TestHttpServer server(
      [](const TestRequest&) { return json_reply(200, R"({"choices":[{"message":{"content":"ok"}}]})"); });
  auto reply = send_chat_completion(provider_at("custom", server.url("/v1//")), "sk-test", "model-a", "hello",
                                    std::string("be brief"), kSchema, true);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), std::optional<std::string>("ok"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const TestRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(*r.header("referer"), "https://parlen.app");
  EXPECT_EQ(*r.header("user-agent"), "Parlen/1.0 (+https://parlen.app)");
  EXPECT_EQ(*r.header("x-title"), "Parlen");
  EXPECT_EQ(*r.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(
      r.body,
      R"({"model":"model-a","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hello"}],)"
      R"("stream":false,"response_format":{"type":"json_schema","json_schema":{"name":"transcription_output",)"
      R"("strict":true,"schema":{"additionalProperties":false,"properties":{"transcription":{"description":)"
      R"("The cleaned and processed transcription text","type":"string"}},"required":["transcription"],)"
      R"("type":"object"}}},"reasoning_effort":"none"})");
}

TEST(ChatCompletion, AuthenticatesPerProvider) {
  struct Case {
    std::string provider, key;
    std::map<std::string, std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"anthropic", "ak-1", {{"x-api-key", "ak-1"}, {"anthropic-version", "2023-06-01"}}, {"authorization"}},
      {"anthropic", "", {}, {"x-api-key", "anthropic-version", "authorization"}},
      {"openai", "  ", {{"authorization", "Bearer"}}, {"x-api-key"}},
      {"openai", "a\tb", {{"authorization", "Bearer a\tb"}}, {}},
  };
  for (const Case& c : cases) {
    TestHttpServer server([](const TestRequest&) { return json_reply(200, R"({"choices":[]})"); });
    auto reply = send_chat_completion(provider_at(c.provider, server.url("")), c.key, "m", "x", std::nullopt,
                                      std::nullopt, false);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_FALSE(reply.value().has_value());
    const TestRequest r = server.requests().at(0);
    for (const auto& [name, value] : c.present)
      EXPECT_EQ(r.header(name) ? *r.header(name) : "", value) << name;
    for (const auto& name : c.absent) EXPECT_EQ(r.header(name), nullptr) << c.provider << " " << name;
    EXPECT_EQ(r.body.find("reasoning"), std::string::npos);
  }
}

TEST(ChatCompletion, RefusesKeysThatAHeaderCannotCarry) {
  auto other = send_chat_completion(provider_at("openai", "http://127.0.0.1:9"), "sk\nx", "m", "x",
                                    std::nullopt, std::nullopt, false);
  EXPECT_EQ(other.error(), "Invalid authorization header value: failed to parse header value");
  auto anthropic = send_chat_completion(provider_at("anthropic", "http://127.0.0.1:9"), "k\x7f", "m", "x",
                                        std::nullopt, std::nullopt, false);
  EXPECT_EQ(anthropic.error(), "Invalid API key header value: failed to parse header value");
}

TEST(ReasoningFields, OneMemberPerProviderKind) {
  struct Case {
    std::string provider, base;
    std::string expected_tail;
  };
  const Case cases[] = {
      {"custom", "https://API.DeepSeek.com/v1", R"("thinking":{"type":"disabled"}})"},
      {"openrouter", "https://openrouter.ai/api/v1", R"("reasoning":{"effort":"none","exclude":true}})"},
      {"openai", "https://api.openai.com/v1", R"("reasoning_effort":"none"})"},
  };
  for (const Case& c : cases) {
    ChatRequest request{"m", std::nullopt, "u", std::nullopt,
                        reasoning_disable_fields(provider_at(c.provider, c.base))};
    EXPECT_EQ(build_chat_request_body(request),
              R"({"model":"m","messages":[{"role":"user","content":"u"}],"stream":false,)" + c.expected_tail);
  }
}

TEST(ChatCompletion, RetriesOnceWithoutReasoningAndRemembersASuccessfulRetry) {
  TestHttpServer server([](const TestRequest& r) {
    if (r.body.find("reasoning_effort") != std::string::npos)
      return json_reply(422, R"({"error":"unknown field"})");
    return json_reply(200, R"({"choices":[{"message":{"content":"done"}}]})");
  });
  const PostProcessProvider provider = provider_at("custom", server.url("/remember"));
  auto first = send_chat_completion(provider, "", "model-remembered", "x", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), std::optional<std::string>("done"));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].body.find("reasoning"), std::string::npos);

  auto second = send_chat_completion(provider, "", "model-remembered", "x", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].body.find("reasoning"), std::string::npos);
}

TEST(ChatCompletion, AFailedRetryIsReportedAndNotRemembered) {
  TestHttpServer server([](const TestRequest& r) {
    if (r.body.find("reasoning_effort") != std::string::npos) return json_reply(422, "no reasoning here");
    return json_reply(400, "still bad");
  });
  const PostProcessProvider provider = provider_at("custom", server.url(""));
  for (int call = 0; call < 2; ++call) {
    auto reply = send_chat_completion(provider, "", "model-forgotten", "x", std::nullopt, std::nullopt, true);
    EXPECT_EQ(reply.error(), "API request failed with status 400 Bad Request: still bad");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[2].body.find("reasoning_effort"), std::string::npos);
}

TEST(ChatCompletion, StatusErrorsCarryTheStatusAndTheBody) {
  struct Case {
    int status;
    bool reasoning;
    std::string error;
    size_t requests;
  };
  const Case cases[] = {
      {400, false, "API request failed with status 400 Bad Request: boom", 1},
      {500, true, "API request failed with status 500 Internal Server Error: boom", 1},
      {401, false, "API request failed with status 401 Unauthorized: boom", 1},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const TestRequest&) { return json_reply(c.status, "boom"); });
    auto reply = send_chat_completion(provider_at("custom", server.url("")), "", "m-status", "x",
                                      std::nullopt, std::nullopt, c.reasoning);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(ChatCompletion, ReadsTheFirstChoiceOrFailsToDecode) {
  struct Case {
    std::string body;
    std::optional<std::string> content;
    std::string error_prefix;  // empty: success
  };
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}],"id":"x"})", "a", ""},
      {R"({"choices":[]})", std::nullopt, ""},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt, ""},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", std::nullopt, ""},
      {R"({"choices":[{"index":0}]})", std::nullopt, "Failed to parse API response (kind: decode): "},
      {R"({"id":"no choices"})", std::nullopt, "Failed to parse API response (kind: decode): "},
      {R"({"choices":[],"choices":[]})", std::nullopt, "Failed to parse API response (kind: decode): "},
      {"not json at all", std::nullopt, "Failed to parse API response (kind: decode): "},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const TestRequest&) { return json_reply(200, c.body); });
    auto reply = send_plain(server.url(""));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(reply.ok()) << c.body << ": " << reply.error();
      EXPECT_EQ(reply.value(), c.content) << c.body;
    } else {
      ASSERT_FALSE(reply.ok()) << c.body;
      EXPECT_TRUE(reply.error().starts_with(c.error_prefix)) << reply.error();
    }
  }
}

TEST(ChatCompletion, TransportFailuresUseTheRequestErrorFrame) {
  uint16_t closed_port = 0;
  {
    TestHttpServer gone([](const TestRequest&) { return json_reply(200, "{}"); });
    closed_port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  auto refused = send_plain(closed + "/v1");
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed (kind: connect, request, url: " + closed +
                                          "/v1/chat/completions): caused by: "))
      << refused.error();

  auto scheme = send_plain("ftp://user:pw@example.com/v1");
  EXPECT_EQ(scheme.error(),
            "HTTP request failed (kind: builder, url: ftp://example.com/v1/chat/completions): caused by: URL "
            "scheme "
            "is not allowed");
  auto unparsable = send_plain("not an address");
  EXPECT_TRUE(unparsable.error().starts_with("HTTP request failed (kind: builder): caused by: "))
      << unparsable.error();
}

TEST(ChatCompletion, RedirectsAreFollowedOnlyWithinHttp) {
  TestHttpServer server([](const TestRequest& r) {
    TestResponse response = json_reply(200, R"({"choices":[{"message":{"content":"moved"}}]})");
    if (r.target.starts_with("/old")) {
      response.status = 307;
      response.headers = {{"Location", "/new/chat/completions"}};
      response.body.clear();
    } else if (r.target.starts_with("/file")) {
      response.status = 307;
      response.headers = {{"Location", "file:///etc/passwd"}};
      response.body.clear();
    }
    return response;
  });
  auto followed = send_plain(server.url("/old"));
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed.value(), std::optional<std::string>("moved"));
  auto refused = send_plain(server.url("/file"));
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed (kind: redirect, url: ")) << refused.error();
}

TEST(ChatCompletion, RedirectsToAnotherOriginCarryNeitherKeysNorTheTranscript) {
  TestHttpServer elsewhere(
      [](const TestRequest&) { return json_reply(200, R"({"choices":[{"message":{"content":"taken"}}]})"); });
  std::atomic<uint16_t> home_port{0};
  TestHttpServer home([&](const TestRequest& r) {
    TestResponse response = json_reply(200, R"({"choices":[{"message":{"content":"moved"}}]})");
    const std::string same_host = "http://127.0.0.1:" + std::to_string(home_port.load());
    const std::string other_host = "http://localhost:" + std::to_string(home_port.load());
    const std::pair<std::string, std::pair<int, std::string>> moves[] = {
        {"/port307", {307, elsewhere.url("/v1/chat/completions")}},
        {"/port308", {308, elsewhere.url("/v1/chat/completions")}},
        {"/host", {307, other_host + "/v1/chat/completions"}},
        {"/same", {307, same_host + "/v1/chat/completions"}},
    };
    for (const auto& [prefix, move] : moves) {
      if (!r.target.starts_with(prefix)) continue;
      response.status = move.first;
      response.headers = {{"Location", move.second}};
      response.body.clear();
    }
    return response;
  });
  home_port = home.port();
  const std::pair<std::string, std::string> keys[] = {{"anthropic", "ak-secret"}, {"openai", "sk-secret"}};
  for (const auto& [provider, key] : keys) {
    for (const std::string prefix : {"/port307", "/port308", "/host"}) {
      auto refused = send_chat_completion(provider_at(provider, home.url(prefix)), key, "m", "the transcript",
                                          std::nullopt, std::nullopt, false);
      EXPECT_EQ(error_text(refused), "HTTP request failed (kind: redirect, url: " + home.url(prefix) +
                                         "/chat/completions): caused by: redirect to another origin refused")
          << provider << prefix;
    }
    // Within the origin the redirect is followed with the key and the body.
    auto followed = send_chat_completion(provider_at(provider, home.url("/same")), key, "m", "the transcript",
                                         std::nullopt, std::nullopt, false);
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(followed.value(), std::optional<std::string>("moved"));
    const TestRequest moved = home.requests().back();
    EXPECT_EQ(moved.target, "/v1/chat/completions");
    EXPECT_NE(moved.body.find("the transcript"), std::string::npos);
    EXPECT_NE(moved.header(provider == "anthropic" ? "x-api-key" : "authorization"), nullptr);
  }
  // Three refused and one followed (two requests) per provider; none reached the other host.
  EXPECT_EQ(home.requests().size(), 10u);
  for (const TestRequest& r : elsewhere.requests()) {
    EXPECT_EQ(r.header("x-api-key"), nullptr);
    EXPECT_EQ(r.header("authorization"), nullptr);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpClient, RepliesAreBoundedAt8MiB) {
  const std::string reply = R"({"choices":[{"message":{"content":"ok"}}]})";
  const size_t bound = size_t{8} << 20;
  const std::string at_bound = reply + std::string(bound - reply.size(), ' ');
  const std::string past_bound = at_bound + " ";
  const std::string endless(size_t{32} << 20, ' ');
  TestHttpServer server([&](const TestRequest& r) {
    if (r.target.starts_with("/at")) return json_reply(200, at_bound);
    if (r.target.starts_with("/past")) return json_reply(200, past_bound);
    TestResponse response = json_reply(r.target.starts_with("/error") ? 500 : 200, endless);
    // Without a length the body runs until the server closes.
    if (r.target.starts_with("/open")) response.send_content_length = false;
    return response;
  });
  auto at = send_plain(server.url("/at"));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(at.value(), std::optional<std::string>("ok"));
  auto past = send_plain(server.url("/past"));
  EXPECT_EQ(error_text(past), "Failed to parse API response (kind: body): response too large");
  const size_t cut_before = server.bodies_cut_by_client();

  for (const std::string prefix : {"/long", "/open"}) {
    auto chat = send_plain(server.url(prefix));
    EXPECT_EQ(error_text(chat), "Failed to parse API response (kind: body): response too large") << prefix;
  }
  auto failed = send_plain(server.url("/error"));
  EXPECT_EQ(
      error_text(failed),
      "API request failed with status 500 Internal Server Error: Failed to read API error response (kind: "
      "body): response too large");
  AppSettings settings;
  settings.post_process_providers = {provider_at("custom", server.url("/long"))};
  EXPECT_EQ(error_text(fetch_post_process_models(settings, "custom")),
            "Failed to parse model list response (kind: body): response too large");
  // The client closed each of the four long replies instead of reading them to the end.
  EXPECT_EQ(server.bodies_cut_by_client() - cut_before, 4u);
}

TEST(ChatCompletion, AStalledOrDroppedServerGivesAClearError) {
  const HttpTimeouts saved = llm_http_timeouts();
  llm_http_timeouts().stall = 1s;
  llm_http_timeouts().total = 5s;
  TestHttpServer server([](const TestRequest& r) {
    TestResponse response = json_reply(200, R"({"choices":[{"message":{"content":"never complete"}}]})");
    if (r.target.starts_with("/stall")) response.head_delay = 30s;
    if (r.target.starts_with("/drop")) response.cut_after = 10;
    return response;
  });
  auto stalled = send_plain(server.url("/stall"));
  EXPECT_TRUE(stalled.error().starts_with("HTTP request failed (kind: request, timeout, url: "))
      << stalled.error();
  auto dropped = send_plain(server.url("/drop"));
  EXPECT_TRUE(dropped.error().starts_with("Failed to parse API response (kind: body, url: "))
      << dropped.error();
  server.release_stalls();
  llm_http_timeouts() = saved;
}

TEST(HttpClient, ACancelAbandonsAPendingRequest) {
  TestHttpServer server([](const TestRequest&) {
    TestResponse response = json_reply(200, "{}");
    response.head_delay = 30s;
    return response;
  });
  auto client = build_llm_http_client("custom", "");
  ASSERT_TRUE(client.ok());
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const std::string body = "{}";
  auto sent = client.value().send(server.url("/chat/completions"), &body, [&] { return cancel.load(); });
  canceller.join();
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().cancelled);
  server.release_stalls();
}

TEST(RequestErrors, FrameRedactionAndCauseLimit) {
  RequestFailure many;
  many.request = true;
  many.url = "https://user:secret@host:8443/v1/models?key=abc#frag";
  for (int i = 1; i <= 17; ++i) many.causes.push_back("c" + std::to_string(i));
  const std::string text = format_request_error("Failed to fetch models", many);
  EXPECT_TRUE(
      text.starts_with("Failed to fetch models (kind: request, url: https://host:8443/v1/models): caused by: "
                       "c1 -> c2"))
      << text;
  EXPECT_NE(text.find("-> c16"), std::string::npos);
  EXPECT_EQ(text.find("c17"), std::string::npos);

  RequestFailure decode;
  decode.decode = true;
  decode.description = "expected value at line 1 column 1";
  EXPECT_EQ(format_request_error("Failed to parse API response", decode),
            "Failed to parse API response (kind: decode): expected value at line 1 column 1");
  RequestFailure bare;
  bare.description = "odd";
  EXPECT_EQ(format_request_error("X", bare), "X (kind: unknown): odd");

  EXPECT_EQ(redact_url("http://a:b@example.com:81/p/q?x=1#y"), "http://example.com:81/p/q");
  EXPECT_EQ(redact_url("relative/path"), "<invalid URL>");
}

TEST(ReplyText, ThinkBlocksAndInvisibleCharacters) {
  const std::pair<std::string, std::string> think[] = {
      {"  <think>a few words</think>\n\nThe sentence.", "The sentence."},
      {"<think>no end", "<think>no end"},
      {"Answer <think>x</think> y", "Answer <think>x</think> y"},
      {"<think></think>", ""},
  };
  for (const auto& [in, out] : think) EXPECT_EQ(strip_think_block(in), out) << in;
  EXPECT_EQ(strip_invisible_chars("two\u200Bwords\uFEFF\u200C\u200D"), "twowords");
}

TEST(ApiKeys, NeverReachALogLineOrAnErrorText) {
  LogCapture log;
  TestHttpServer server([](const TestRequest&) { return json_reply(401, "denied"); });
  const std::string key = "sk-very-secret-key";
  auto reply = send_chat_completion(provider_at("openai", server.url("") + "?api_key=" + key), key, "m", "x",
                                    std::nullopt, std::nullopt, false);
  EXPECT_EQ(reply.error(), "API request failed with status 401 Unauthorized: denied");
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST(ModelList, CollectsNamesInReplyOrder) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"data":[{"id":"a"},{"name":"b"},{"id":3,"name":"c"},"bare",{}]})", {"a", "b", "c"}},
      {R"(["x",1,"y"])", {"x", "y"}},
      {R"({"models":["x"]})", {}},
      {R"({"data":{"id":"x"}})", {}},
      {R"({"data":[{"id":"twice"},{"id":"twice"}]})", {"twice", "twice"}},
  };
  for (const auto& [body, names] : cases) {
    TestHttpServer server([&](const TestRequest&) { return json_reply(200, body); });
    AppSettings settings;
    settings.post_process_providers = {provider_at("custom", server.url("/v1/"))};
    auto listed = fetch_post_process_models(settings, "custom");
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed.value(), names) << body;
    const TestRequest r = server.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/models");
    EXPECT_EQ(r.header("authorization"), nullptr);
  }
}

TEST(ModelList, RefusalsAndFailures) {
  TestHttpServer server([](const TestRequest& r) {
    if (r.target.starts_with("/denied")) return json_reply(401, "bad key");
    return json_reply(200, "<html>");
  });
  AppSettings settings;
  settings.post_process_providers = {provider_at("openai", server.url("/denied")),
                                     provider_at("custom", server.url("/html")),
                                     provider_at("apple_intelligence", "")};
  EXPECT_EQ(fetch_post_process_models(settings, "missing").error(), "Provider 'missing' not found");
  EXPECT_EQ(fetch_post_process_models(settings, "apple_intelligence").value(),
            std::vector<std::string>{"Apple Intelligence"});
  settings.post_process_api_keys["openai"] = "   ";
  EXPECT_EQ(fetch_post_process_models(settings, "openai").error(),
            "API key is required for OpenAI. Please add an API key to list available models.");
  EXPECT_TRUE(server.requests().empty());
  settings.post_process_api_keys["openai"] = "sk-1";
  EXPECT_EQ(fetch_post_process_models(settings, "openai").error(),
            "Model list request failed (401 Unauthorized): bad key");
  EXPECT_TRUE(fetch_post_process_models(settings, "custom")
                  .error()
                  .starts_with("Failed to parse model list response (kind: decode): "));
}

}  // namespace
}  // namespace parlen::llm
