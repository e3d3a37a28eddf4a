#pragma once
// A folder watched through GIO's file monitor (inotify underneath). Must be created on the
// thread that runs the main loop: GIO delivers its events to that thread's context.

#include "platform/folder_watch/folder_watch.h"

namespace parlen::platform::folder_watch {

// Fails when the folder cannot be watched (it does not exist, or the system refuses a watch).
Result<std::unique_ptr<FolderWatch>> watch_folder_with_gio(const std::filesystem::path& folder,
                                                           std::function<void()> on_change);

}  // namespace parlen::platform::folder_watch
