#include "src/notifications/background_notices.h"

#include "src/app/failure_notice.h"
#include "src/notifications/failure_texts.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib::notifications";

}  // namespace

void install_background_notices(AppHandle& app, std::shared_ptr<platform::notifications::Notifier> notifier,
                                std::function<bool()> window_shown,
                                std::function<void(const std::string& title)> show_window) {
  auto shown = std::make_shared<std::function<bool()>>(std::move(window_shown));
  auto show = std::make_shared<std::function<void(const std::string&)>>(std::move(show_window));
  // The handle owns this record, so the reference to it lives as long as the record does.
  app.manage(std::make_shared<FailureNotices>(FailureNotices{[&app, notifier, shown,
                                                              show](const FailureNotice& notice) {
    // One failure, one notification: the model's load told of it (the window still gets both
    // toasts, from the events).
    if (notice.told_by_model_load) {
      LOG_DEBUG(kTarget, "The model's load failure told of this transcription failure");
      return;
    }
    // The window's state is the main thread's to read; the failure's own events (the hide of the
    // overlay, the toast's event) were queued before this.
    app.run_on_main_thread([&app, notifier, shown, show, notice] {
      if ((*shown)()) {
        LOG_DEBUG(kTarget, "Window on screen: its toast tells of the failure");
        return;
      }
      platform::notifications::Notification text =
          failure_notification(notice, load_stored_settings(app).app_language);
      app.spawn_detached([&app, notifier, show, text] {
        if (Status sent = notifier->notify(text); !sent) {
          // Nobody would learn of the failure: the window's toast, kept while the page was
          // hidden, tells instead.
          LOG_WARN(kTarget, "Failed to show a desktop notification: {}; showing the window", sent.error());
          app.run_on_main_thread([show, title = text.title] { (*show)(title); });
          return;
        }
        LOG_INFO(kTarget, "No window on screen: told the desktop \"{}\"", text.title);
      });
    });
  }}));
}

}  // namespace parlen
