#pragma once
// An application handle for desktop tests whose main thread is the GTK thread of the test:
// main-thread jobs go to GTK's main context, and pump() runs it until a condition holds.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>

#include "src/app/in_memory_app_handle.h"

namespace parlen::testing_support {

class GtkTestApp : public InMemoryAppHandle {
 public:
  using InMemoryAppHandle::InMemoryAppHandle;

  bool run_on_main_thread(std::function<void()> job) override {
    auto* owned = new std::function<void()>(std::move(job));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }
};

// Runs the GTK main context until `done` holds or `timeout` passes; returns `done()`.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return done();
}

}  // namespace parlen::testing_support
