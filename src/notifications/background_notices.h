#pragma once
// Failures reported (failure_notice.h) while the main window is not on screen reach the user as
// desktop notifications: the Linux form of the window's toasts for an application in the
// background. While the window shows, its toasts alone tell. Where the desktop takes no
// notification (no notification server runs, as in a plain window manager's session, or the
// call fails) the window is brought back instead, and its toast tells.

#include <functional>
#include <memory>
#include <string>

#include "platform/notifications/notifier.h"
#include "src/app/app_handle.h"

namespace parlen {

// Registers the FailureNotices of `app`. `window_shown` runs on the main thread and tells
// whether the window that shows the toasts is on screen; the notification is then handed to
// `notifier` on a thread of its own, in the interface language of the settings. When the
// notifier fails, `show_window` runs on the main thread with the notification's title. A
// transcription failure that a model load failure already told of is not told again.
void install_background_notices(AppHandle& app, std::shared_ptr<platform::notifications::Notifier> notifier,
                                std::function<bool()> window_shown,
                                std::function<void(const std::string& title)> show_window);

}  // namespace parlen
