#pragma once
// The shell's global-shortcut service on X11: passive key grabs on the root window of
// GDK's own connection, in every lock-modifier variant, and a GDK filter on the root
// window that sees both KeyPress and KeyRelease (so every hold reports one press and one
// release; auto-repeat is made detectable and repeated presses are dropped).
//
// Threads: grabs and callbacks live on the GTK main thread; register and unregister from
// another thread are run there while the caller waits.

#include <memory>

#include "platform/keys/global_shortcuts.h"

namespace parlen::platform::keys {

// Call after gtk_init. The service must outlive every registration's callback use.
std::shared_ptr<GlobalShortcutService> create_gdk_shortcut_service();

}  // namespace parlen::platform::keys
