// A reported failure becomes a desktop notification only while the window that shows the
// toasts is off the screen, judged on the main thread, in the settings' interface language.

#include "src/notifications/background_notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/fake/notifications/fake_notifier.h"
#include "src/app/failure_notice.h"
#include "src/app/in_memory_app_handle.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch_dir.h"

namespace parlen {
namespace {

class BackgroundNoticesWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "settings_store.json") << R"({"settings": {"app_language": "fr"}})";
    install_background_notices(
        app_, notifier_, [this] { return window_shown_.load(); }, [](const std::string&) {});
  }

  parlen_test::ScratchDir dir_{"notices"};
  InMemoryAppHandle app_{{.data_dir = dir_.path()}};
  std::shared_ptr<platform::notifications::FakeNotifier> notifier_ =
      std::make_shared<platform::notifications::FakeNotifier>();
  std::atomic<bool> window_shown_{true};
};

TEST_F(BackgroundNoticesWiring, OnlyWhileTheWindowIsOffTheScreen) {
  report_failure(app_, {FailureNotice::Kind::Transcription, "", "first", ""});
  // Nothing is judged before the main thread runs.
  EXPECT_TRUE(notifier_->shown().empty());
  app_.drain_main_thread();
  ASSERT_TRUE(app_.wait_for_detached_work(std::chrono::seconds(10)));
  EXPECT_TRUE(notifier_->shown().empty());

  window_shown_ = false;
  report_failure(app_, {FailureNotice::Kind::Transcription, "", "second", ""});
  app_.drain_main_thread();
  ASSERT_TRUE(parlen_test::eventually([&] { return !notifier_->shown().empty(); }));
  const auto shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Échec de la transcription");
  EXPECT_EQ(shown[0].body, "second");
}

}  // namespace
}  // namespace parlen
