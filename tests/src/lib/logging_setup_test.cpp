/*
 * Starts logging into a scratch folder, ties it to an in-memory app handle and checks that a log
 * record arrives there as one event; a folder that cannot be made must give an error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "src/app/in_memory_app_handle.h"
#include "src/lib/logging_setup.h"
#include "src/utils/log.h"
#include "src/utils/log_service.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;

TEST(LoggingSetup, RecordsReachThePagesAsLogEvents) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/parlen-logsetup-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::FILE* console = std::tmpfile();
  ASSERT_TRUE(start_logging(log::ConsoleFilter::everything_at(log::kLevelError), console, dir / "logs").ok());
  EXPECT_TRUE(fs::exists(dir / "logs" / "parlen.log"));

  auto app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{.data_dir = dir});
  connect_log_forwarding(app);
  // The console takes errors only, yet this warning must still reach the pages.
  LOG_WARN("parlen_app_lib", "disk {} full", "/x");
  const auto events = app->events_named(kLogEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window_label, "");  // every window
  EXPECT_EQ(events[0].payload["level"], 4);
  EXPECT_TRUE(
      events[0].payload["message"].get<std::string>().ends_with("[WARN][parlen_app_lib] disk /x full"));

  app.reset();
  LOG_WARN("parlen_app_lib", "after the handle is gone");  // must not crash
  // Drop the outputs before closing console, which logging was handed.
  log::reset_outputs();
  std::fclose(console);
  fs::remove_all(dir);
}

TEST(LoggingSetup, UnusableLogFolderFailsNamingIt) {
  // Folders cannot be created under /proc, even by root.
  auto started = start_logging(log::ConsoleFilter::everything_at(3), stderr, "/proc/no-such/logs");
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find("/proc/no-such"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace parlen
