/*
 * Logs through the macros with a temporary stream as the console, a log file in a scratch folder
 * and a callback as the front-end, then reads back what arrived at each. The file level and the
 * forwarding flag are globals that outlive a test, so the fixture sets them both before and after
 * it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/utils/log.h"
#include "src/utils/log_service.h"
#include "tests/support/file_text.h"
#include "tests/support/scratch_dir.h"

namespace parlen::log {
namespace {

namespace fs = std::filesystem;

// Each test installs its own outputs and restores the start-up state afterwards.
class LogService : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = std::tmpfile();
    FILE_LOG_LEVEL = 4;
    DEBUG_LOG_FORWARDING = false;
  }
  void TearDown() override {
    // The outputs were given console_, so they are reset while that stream is still open.
    reset_outputs();
    FILE_LOG_LEVEL = 4;
    DEBUG_LOG_FORWARDING = false;
    std::fclose(console_);
  }
  // The assertion needs a void function and leaves only this helper, before value() is taken from
  // a failed open.
  void install(const char* filter) {
    auto file = LogFile::open(dir_ / "parlen.log");
    ASSERT_TRUE(file.ok());
    install_outputs({ConsoleFilter::from_environment(filter).filter, console_, std::move(file).value()});
  }
  std::string console_text() { return parlen_test::stream_text(console_); }
  std::string file_text() { return parlen_test::file_text(dir_ / "parlen.log"); }
  parlen_test::ScratchDir scratch_{"logsvc"};
  const fs::path dir_ = scratch_.path();
  std::FILE* console_ = nullptr;
};

TEST_F(LogService, EachOutputFiltersForItself) {
  install("warn");
  std::vector<FrontendLogRecord> forwarded;
  set_frontend_forwarder([&](const FrontendLogRecord& r) { forwarded.push_back(r); });
  // A larger file level lets more through: at 3 the info record is written and the trace record is
  // not, whatever the console's "warn" filter says.
  FILE_LOG_LEVEL = 3;

  LOG_ERROR("t", "e{}", 1);
  LOG_INFO("t", "i");
  LOG_TRACE("t", "tr");

  const std::string console = console_text();
  EXPECT_NE(console.find("[ERROR][t] e1\n"), std::string::npos);
  EXPECT_EQ(console.find("[INFO]"), std::string::npos);
  const std::string file = file_text();
  EXPECT_NE(file.find("[ERROR][t] e1\n"), std::string::npos);
  EXPECT_NE(file.find("[INFO][t] i\n"), std::string::npos);
  EXPECT_EQ(file.find("TRACE"), std::string::npos);
  // The front-end gets every record, with its level counted from trace 1 to error 5.
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_EQ(forwarded[0].level, 5);
  EXPECT_EQ(forwarded[1].level, 3);
  EXPECT_EQ(forwarded[2].level, 1);
  // Only the end is compared, because the line begins with the current date and time.
  EXPECT_TRUE(forwarded[2].message.ends_with("[TRACE][t] tr"));
}

// The Live Logs panel shows what arrives: a second copy of a record is a second line.
TEST_F(LogService, DebugForwardingSendsEachRecordOnce) {
  install("error");
  int debug_records = 0, trace_records = 0;
  set_frontend_forwarder([&](const FrontendLogRecord& r) {
    if (r.level == 2) ++debug_records;
    if (r.level == 1) ++trace_records;
  });
  // The first test gets its records with this flag off; turning it on must not add a second copy
  // of the debug record.
  DEBUG_LOG_FORWARDING = true;
  FILE_LOG_LEVEL = 4;
  LOG_DEBUG("t", "d");
  LOG_TRACE("t", "t");
  EXPECT_EQ(debug_records, 1);
  EXPECT_EQ(trace_records, 1);
}

TEST_F(LogService, FileLevelAboveFiveMeansTrace) {
  install("error");
  FILE_LOG_LEVEL = 200;
  LOG_TRACE("t", "deep");
  EXPECT_NE(file_text().find("[TRACE][t] deep"), std::string::npos);
}

TEST_F(LogService, RecordsLoggedByTheForwarderAreNotForwardedAgain) {
  install("error");
  int calls = 0;
  // Logging from inside the forwarder would call it again without end if nested records were
  // forwarded too. The nested record must still reach the file.
  set_frontend_forwarder([&](const FrontendLogRecord&) {
    ++calls;
    LOG_ERROR("bridge", "delivery failed");
  });
  LOG_ERROR("t", "once");
  EXPECT_EQ(calls, 1);
  EXPECT_NE(file_text().find("[ERROR][bridge] delivery failed"), std::string::npos);
}

TEST_F(LogService, RegisteredSecretsNeverReachAnOutput) {
  // The most verbose filter lets the info record reach the console, so that there are three texts
  // to check.
  install("trace");
  std::string forwarded;
  set_frontend_forwarder([&](const FrontendLogRecord& r) { forwarded += r.message; });
  register_secret("sk-test-0123456789");
  register_secret("abc");  // too short to be a key; redacting it would garble ordinary text
  LOG_INFO("t", "key sk-test-0123456789 and again sk-test-0123456789, abc");
  // The first check would also pass on an empty text; the second proves that the record arrived,
  // with both copies of the key replaced and the short "abc" left alone.
  for (const std::string& text : {console_text(), file_text(), forwarded}) {
    EXPECT_EQ(text.find("sk-test"), std::string::npos) << text;
    EXPECT_NE(text.find("key [redacted] and again [redacted], abc"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace parlen::log
