#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "src/app/in_memory_app_handle.h"

namespace parlen {
namespace {

TEST(AppHandle, EventNames) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"model-state-changed", true},
      {"history-update-payload", true},
      {"a/b:c_d", true},
      {"événement-1", true},
      {"日本語", true},
      {"", false},
      {"bad name", false},
      {"bad.name", false},
      {"semi;colon", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AppHandle::is_valid_event_name(c.name), c.valid) << c.name;
}

TEST(AppHandle, EmitRecordsAndRejects) {
  InMemoryAppHandle app({.data_dir = "/tmp/x"});
  EXPECT_TRUE(app.emit("models-updated").ok());
  auto bad = app.emit("no spaces");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("no spaces"), std::string::npos);
  // The overlay is not open: nobody receives its events, and that is no error.
  EXPECT_TRUE(app.emit_to(kRecordingOverlayLabel, "mic-level", {1, 2}).ok());
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_TRUE(app.events()[0].payload.is_null());
  app.set_open_windows({"main", "recording_overlay"});
  EXPECT_TRUE(app.emit_to(kRecordingOverlayLabel, "mic-level", {1, 2}).ok());
  EXPECT_EQ(app.events_named("mic-level").size(), 1u);
}

TEST(AppHandle, ManagedStateByType) {
  InMemoryAppHandle app({});
  EXPECT_EQ(app.try_state<int>(), nullptr);
  app.manage(std::make_shared<int>(7));
  app.manage(std::make_shared<std::string>("s"));
  ASSERT_NE(app.try_state<int>(), nullptr);
  EXPECT_EQ(*app.try_state<int>(), 7);
  EXPECT_EQ(*app.try_state<std::string>(), "s");
  EXPECT_FALSE(app.app_log_dir().ok());
}

TEST(AppHandle, MainThreadJobsQueueUntilDrained) {
  InMemoryAppHandle app({});
  int ran = 0;
  app.run_on_main_thread([&] {
    ++ran;
    app.run_on_main_thread([&] { ++ran; });
  });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(app.drain_main_thread(), 2u);
  EXPECT_EQ(ran, 2);
}

// A detached job that still uses the handle when its owner ends it must finish first; a test
// handle used to end under such jobs, which then called into a half-destroyed object.
TEST(AppHandle, EndWaitsForDetachedJobsStillUsingIt) {
  std::atomic<bool> emitted{false};
  std::promise<void> started;
  {
    auto app = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{});
    app->spawn_detached([&, handle = app.get()] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      emitted = handle->emit("late-event").ok();
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(emitted);
}

// Managers held by the handle are released before it waits, so a job that waits for a manager
// to let go (its stream, its pool) is not kept waiting by the handle itself.
TEST(AppHandle, EndReleasesManagedObjectsBeforeWaiting) {
  auto released = std::make_shared<std::promise<void>>();
  auto released_seen = released->get_future().share();
  struct Manager {
    std::shared_ptr<std::promise<void>> on_release;
    ~Manager() { on_release->set_value(); }
  };
  std::atomic<bool> saw_release{false};
  {
    InMemoryAppHandle app({});
    app.manage(std::make_shared<Manager>(released));
    app.spawn_detached([&saw_release, released_seen] {
      saw_release = released_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    EXPECT_TRUE(app.try_state<Manager>() != nullptr);
  }
  EXPECT_TRUE(saw_release);
}

TEST(AppHandle, WaitForDetachedWorkTimesOutWhileAJobRuns) {
  InMemoryAppHandle app({});
  std::promise<void> release;
  auto gate = release.get_future().share();
  app.spawn_detached([gate] { gate.wait(); });
  EXPECT_FALSE(app.wait_for_detached_work(std::chrono::milliseconds(20)));
  release.set_value();
  EXPECT_TRUE(app.wait_for_detached_work(std::chrono::seconds(30)));
}

// A task may hold the last owner of the handle: the handle then ends on the task's own thread,
// its managers released there, and the other threads of its pools are joined.
TEST(AppHandle, AHandleWhoseLastOwnerIsATaskEndsOnThatTasksThread) {
  using Reported = std::shared_ptr<std::promise<std::thread::id>>;
  struct Marker {
    explicit Marker(Reported reported) : ended(std::move(reported)) {}
    ~Marker() { ended->set_value(std::this_thread::get_id()); }
    Reported ended;
  };
  for (auto kind : {AppHandle::TaskKind::Worker, AppHandle::TaskKind::Blocking}) {
    auto ended = std::make_shared<std::promise<std::thread::id>>();
    auto ran_on = std::make_shared<std::promise<std::thread::id>>();
    auto app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{});
    app->manage(std::make_shared<Marker>(ended));
    app->spawn_task(AppHandle::TaskKind::Worker, [] {});  // another thread the end must join
    AppHandle& handle = *app;
    handle.spawn_task(kind,
                      [ran_on, owner = std::move(app)] { ran_on->set_value(std::this_thread::get_id()); });
    const std::thread::id task_thread = ran_on->get_future().get();
    EXPECT_EQ(ended->get_future().get(), task_thread);
    EXPECT_NE(task_thread, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace parlen
