#pragma once
// Runs the default main context for `duration`, so the clipboard owner this process is can
// answer requests meanwhile (a paste reads our offer while we wait). Main thread.

#include <glib.h>

#include <chrono>

namespace parlen::platform::clipboard {

inline void serve_for(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      static_cast<guint>(duration.count()),
      [](gpointer user_data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(user_data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

}  // namespace parlen::platform::clipboard
