/*
 * Turns GIO file monitor events for one folder into a plain callback without arguments. The
 * factory opens the monitor and hands it to the watch object, which connects on construction and
 * disconnects on destruction. The callback learns that something changed, not what, so its
 * receiver has to look at the folder itself.
 */
#include "platform/linux/folder_watch/gio_folder_watch.h"

#include <gio/gio.h>

namespace parlen::platform::folder_watch {
namespace {

class GioFolderWatch : public FolderWatch {
 public:
  GioFolderWatch(GFileMonitor* monitor, std::function<void()> on_change)
      : monitor_(monitor), on_change_(std::move(on_change)) {
    // The signal holds a raw `this`, so the object must stay at one address; the handler id is
    // kept for the destructor.
    handler_ = g_signal_connect(monitor_, "changed", G_CALLBACK(&GioFolderWatch::on_event), this);
  }
  ~GioFolderWatch() override {
    // Disconnecting comes first, so no event can reach the object while it is torn down.
    g_signal_handler_disconnect(monitor_, handler_);
    g_file_monitor_cancel(monitor_);
    g_object_unref(monitor_);
  }
  GioFolderWatch(const GioFolderWatch&) = delete;
  GioFolderWatch& operator=(const GioFolderWatch&) = delete;

 private:
  static void on_event(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer self) {
    switch (event) {
      // Content changes of a file being written are many; its end is one hint.
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_DELETED:
      case G_FILE_MONITOR_EVENT_MOVED_IN:
      case G_FILE_MONITOR_EVENT_MOVED_OUT:
      case G_FILE_MONITOR_EVENT_RENAMED:
      case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
        static_cast<GioFolderWatch*>(self)->on_change_();
        break;
      default:
        break;
    }
  }

  GFileMonitor* monitor_;
  std::function<void()> on_change_;
  gulong handler_ = 0;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> watch_folder_with_gio(const std::filesystem::path& folder,
                                                           std::function<void()> on_change) {
  GFile* file = g_file_new_for_path(folder.c_str());
  GError* error = nullptr;
  // With WATCH_MOVES a rename arrives as one event instead of a deletion and a creation.
  GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
  g_object_unref(file);
  if (!monitor) {
    std::string text = error ? error->message : "the folder cannot be watched";
    if (error) g_error_free(error);
    return make_error("cannot watch " + folder.string() + ": " + text);
  }
  // The watch takes over the monitor reference and releases it.
  return std::unique_ptr<FolderWatch>(std::make_unique<GioFolderWatch>(monitor, std::move(on_change)));
}

}  // namespace parlen::platform::folder_watch
