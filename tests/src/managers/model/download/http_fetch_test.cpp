// Answers fetched into memory from a server on 127.0.0.1: the byte cap (announced or only
// received), the stall limit, a refused head, a cancel, a dropped body and a cut connection.

#include "src/managers/model/download/http_fetch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/src/managers/model/download/test_http_server.h"

namespace parlen::testing {
namespace {

using namespace std::chrono_literals;
using Kind = FetchError::Kind;

// One row of the table below: what the server answers, which hooks are set, and how the fetch must
// end. With failure unset, text is compared with the whole kept body; with it set, text only has
// to occur somewhere in the error message.
struct FetchCase {
  std::string name;
  TestResponse response;
  MemoryFetchLimits limits;
  bool refuse_head = false;
  bool cancel = false;
  std::optional<Kind> failure;  // none: the fetch succeeds
  std::string text;             // part of the error text, or the body kept
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is shown by its name and
// not as a dump of the struct's bytes.
void PrintTo(const FetchCase& c, std::ostream* out) {
  *out << c.name;
}

TestResponse body(std::string text) {
  TestResponse response;
  response.body = std::move(text);
  return response;
}

// Without a Content-Length the client can't compare the body with the cap up front, so the cap has
// to trip on the bytes as they arrive.
TestResponse close_delimited(std::string text) {
  TestResponse response = body(std::move(text));
  response.send_content_length = false;
  return response;
}

TestResponse stalling(std::string text, uint64_t after) {
  TestResponse response = body(std::move(text));
  response.stall_after = after;
  return response;
}

TestResponse cut(std::string text, uint64_t after) {
  TestResponse response = body(std::move(text));
  response.cut_after = after;
  return response;
}

class HttpFetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(HttpFetch, EndsAsTheLimitsSay) {
  const FetchCase& c = GetParam();
  TestHttpServer server([&](const TestRequest&) { return c.response; });
  auto session = HttpSession::create();
  ASSERT_TRUE(session.ok()) << session.error();

  uint64_t counted = 0;
  std::atomic<bool> cancelled{c.cancel};
  MemoryFetchHooks hooks;
  hooks.cancelled = [&] { return cancelled.load(); };
  if (c.refuse_head)
    hooks.check_head = [](const HttpResponseHead&) -> Status { return make_error("not wanted"); };
  hooks.on_chunk = [&](uint64_t bytes) { counted += bytes; };
  auto fetched = fetch_into_memory(**session, HttpRequest{.url = server.url("/file")}, c.limits, hooks);
  // Comes before the assertions, because a failing ASSERT returns at once and would skip it while
  // the server may still be holding a stalled answer.
  server.release_stalls();

  if (!c.failure) {
    ASSERT_TRUE(fetched.ok()) << fetched.error().text;
    EXPECT_EQ(fetched->head.status, c.response.status);
    EXPECT_EQ(fetched->body, c.text);
    // Compared with what the server sent, not with what was kept, so the check also holds when
    // discard_body is set: that case must still count its 16 bytes.
    EXPECT_EQ(counted, c.response.body.size());
    return;
  }
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind, *c.failure) << fetched.error().text;
  EXPECT_NE(fetched.error().text.find(c.text), std::string::npos) << fetched.error().text;
}

// The cap is inclusive: the ten bytes "0123456789" pass and the eleven of "0123456789A" do not.
// The 30 s stall limit is far longer than these cases should take, so it doesn't decide their
// result.
const MemoryFetchLimits kCap10{.max_bytes = 10, .stall = 30s, .poll = 20ms};

// The case name becomes part of the test name, so it must be unique and may hold only letters,
// digits and underscores. In the Stalled case 4 of 10 bytes go out and then nothing, so the 300 ms
// limit ends the fetch.
INSTANTIATE_TEST_SUITE_P(
    Memory, HttpFetch,
    ::testing::Values(
        FetchCase{"WholeBodyWithinTheCap", body("0123456789"), kCap10, false, false, {}, "0123456789"},
        FetchCase{"AnnouncedPastTheCap", body("0123456789A"), kCap10, false, false, Kind::TooLarge,
                  "is larger than 10 bytes"},
        FetchCase{"ReceivedPastTheCap", close_delimited("0123456789A"), kCap10, false, false, Kind::TooLarge,
                  "is larger than 10 bytes"},
        FetchCase{"DroppedBodyHasNoCap",
                  body("0123456789ABCDEF"),
                  {.discard_body = true, .poll = 20ms},
                  false,
                  false,
                  {},
                  ""},
        FetchCase{"Stalled",
                  stalling("0123456789", 4),
                  {.max_bytes = 10, .stall = 300ms, .poll = 20ms},
                  false,
                  false,
                  Kind::Stalled,
                  "sent nothing for 300ms"},
        FetchCase{"HeadRefused", body("0123"), kCap10, true, false, Kind::Refused, "not wanted"},
        FetchCase{"Cancelled", body("0123"), kCap10, false, true, Kind::Cancelled, "was cancelled"},
        FetchCase{"ConnectionCut", cut("0123456789", 4), kCap10, false, false, Kind::Transport, ""}),
    [](const ::testing::TestParamInfo<FetchCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace parlen::testing
