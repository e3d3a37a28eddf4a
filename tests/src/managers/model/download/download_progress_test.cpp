/*
 * Checks which progress events a hub download reporter sends, using a clock the tests move by
 * hand. Each test makes a reporter, moves now_ between calls, and compares the payloads recorded
 * by the in-memory app handle; the last one reads the reporter's shared state instead.
 */
#include "src/managers/model/download_progress.h"

#include <gtest/gtest.h>

#include "src/app/in_memory_app_handle.h"

namespace parlen {
namespace {

using namespace std::chrono_literals;

class HubProgressReporterTest : public ::testing::Test {
 protected:
  HubProgressReporter make() {
    // The clock reads now_ through the fixture, so moving it later also affects a reporter already
    // made.
    return HubProgressReporter(app_, "m", kProgressInterval, [this] { return now_; });
  }
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events_named("model-download-progress")) out.push_back(e.payload.dump());
    return out;
  }
  InMemoryAppHandle app_{InMemoryAppHandle::Options{.data_dir = "/nonexistent"}};
  SteadyTime now_{};
};

TEST_F(HubProgressReporterTest, UpdatesEveryTenMillisecondsGiveOneEventPerInterval) {
  HubProgressReporter reporter = make();
  // The updates add up to 100,000 of 1,000,000 bytes, so reaching the total never triggers an
  // extra event.
  reporter.init(1'000'000, "f");
  for (int i = 0; i < 100; ++i) {
    now_ += 10ms;
    reporter.update(1000);
  }
  EXPECT_EQ(reports().size(), 1u + 10u);  // init, then one per 100 ms
}

TEST_F(HubProgressReporterTest, ReachingTheTotalReportsAtOnceAndFinishAgain) {
  HubProgressReporter reporter = make();
  reporter.init(2048, "f");
  now_ += 100ms;
  reporter.update(512);
  // 1 ms is far inside the interval; the next update is reported only because 512 + 1536 reaches
  // 2048.
  now_ += 1ms;
  reporter.update(1536);
  reporter.finish();
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           R"({"model_id":"m","downloaded":0,"total":2048,"percentage":0.0})",
                           R"({"model_id":"m","downloaded":512,"total":2048,"percentage":25.0})",
                           R"({"model_id":"m","downloaded":2048,"total":2048,"percentage":100.0})",
                           R"({"model_id":"m","downloaded":2048,"total":2048,"percentage":100.0})",
                       }));
}

TEST_F(HubProgressReporterTest, UnknownTotalReportsZeroPercentAndFinishesAtWhatArrived) {
  HubProgressReporter reporter = make();
  // Without init the total stays 0, and 150 ms is past the interval, so the update reports.
  now_ += 150ms;
  reporter.update(10);
  reporter.finish();
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           R"({"model_id":"m","downloaded":10,"total":0,"percentage":0.0})",
                           R"({"model_id":"m","downloaded":10,"total":10,"percentage":100.0})",
                       }));
  app_.clear_events();
  // With nothing received the total is still 0 at the finish, and the percentage must be 0.0.
  make().finish();
  EXPECT_EQ(reports(),
            (std::vector<std::string>{R"({"model_id":"m","downloaded":0,"total":0,"percentage":0.0})"}));
}

TEST_F(HubProgressReporterTest, UpdatesMoveTheStallInstantAndSaturate) {
  HubProgressReporter reporter = make();
  now_ += 7s;
  reporter.update(UINT64_MAX);
  // A wrapping sum would give 4 here; the count must stay at its maximum.
  reporter.update(5);
  std::lock_guard lock(reporter.state()->mutex);
  EXPECT_EQ(reporter.state()->downloaded, UINT64_MAX);
  EXPECT_EQ(reporter.state()->last_progress, now_);
}

}  // namespace
}  // namespace parlen
