/*
 * Turns shortcut registrations into X key grabs, and the key events that follow into Pressed and
 * Released callbacks. Registration resolves the key to a key code, grabs it unless the process's
 * own hook holds it, and stores an entry; the event filter later matches key events against those
 * entries. Registering and unregistering run on the GTK main thread, and the mutex lets other
 * threads query the entries meanwhile. Grabbed combinations are also announced to
 * KeyDeliveryWatch, so a watch must be paired with an unwatch.
 */
#include "platform/linux/keys/gdk_shortcut_service.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib names its int result type Status; ours is the result template.
#undef Status

#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "platform/linux/keys/key_delivery_watch.h"
#include "platform/linux/keys/own_key_grabs.h"
#include "platform/linux/keys/x11_keysyms.h"

namespace parlen::platform::keys {
namespace {

using linux_x11::KeyDeliveryWatch;
using linux_x11::OwnKeyGrabs;

struct Entry {
  ServiceShortcut shortcut;
  ServiceShortcutCallback callback;
  // Resolved once at registration; matching and ungrabbing use this stored code, so both address
  // the key that was grabbed even after a layout change.
  unsigned keycode = 0;
  unsigned mask = 0;
  bool grabbed = false;  // false: the own hook already holds the combination and serves it
  // True from the first press until its release; it tells an auto-repeat from a new press and lets
  // a release find its entry.
  bool down = false;
};

// GDK's X connection; an error naming what GDK runs on instead (none before gtk_init, a
// Wayland display under GDK_BACKEND=wayland), since grabs need an X server.
Result<Display*> gdk_x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return make_error("the shell's shortcut service needs GDK on X11, and GDK has no display");
  if (!GDK_IS_X11_DISPLAY(display))
    return make_error(std::string("the shell's shortcut service needs GDK on X11, and GDK's display is a ") +
                      G_OBJECT_TYPE_NAME(display));
  return GDK_DISPLAY_XDISPLAY(display);
}

// Runs `job` on the GTK main thread and returns its result.
template <class T>
T on_main_thread(std::function<T()> job) {
  GMainContext* context = g_main_context_default();
  // The owner of the context must run the job directly: waiting on the future would block the very
  // loop that has to run it.
  if (g_main_context_is_owner(context)) return job();
  struct Call {
    std::function<T()> job;
    std::promise<T> done;
  };
  auto* call = new Call{std::move(job), {}};
  // The future is taken before the call is handed over, because the main thread may have run and
  // deleted it by the time the invoke returns.
  auto answer = call->done.get_future();
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Call*>(data);
        pending->done.set_value(pending->job());
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<Call*>(data); });
  return answer.get();
}

class GdkShortcutService : public GlobalShortcutService,
                           public std::enable_shared_from_this<GdkShortcutService> {
 public:
  ~GdkShortcutService() override {
    for (const auto& [id, entry] : entries_)
      if (entry.grabbed) KeyDeliveryWatch::unwatch({entry.keycode, entry.mask});
    // GDK keeps a raw pointer to this object as the filter's data, so the filter has to go before
    // the object does.
    if (filter_installed_)
      gdk_window_remove_filter(gdk_get_default_root_window(), &GdkShortcutService::filter, this);
  }

  bool is_registered(const ServiceShortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    return entries_.contains(shortcut.id);
  }

  Status register_shortcut(const ServiceShortcut& shortcut, ServiceShortcutCallback callback) override {
    // The job captures the arguments by reference, which holds because the caller blocks until it
    // has finished.
    return on_main_thread<Status>([&]() -> Status {
      auto x_display = gdk_x_display();
      if (!x_display) return make_error(x_display.error());
      Display* display = *x_display;
      install_filter(display);
      auto keysym = linux_x11::keysym_for_key(shortcut.key);
      KeyCode keycode = keysym ? XKeysymToKeycode(display, *keysym) : 0;
      if (!keycode) return make_error("the key has no key code in the current keyboard layout");
      Entry entry{shortcut, std::move(callback), keycode, x_mask(shortcut.modifiers)};
      if (!OwnKeyGrabs::held({entry.keycode, entry.mask})) {
        GdkDisplay* gdk_display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned variant : lock_variants(display))
          XGrabKey(display, static_cast<int>(keycode), entry.mask | variant, DefaultRootWindow(display),
                   False, GrabModeAsync, GrabModeAsync);
        // X errors arrive asynchronously; the sync makes the server answer all the grabs while the
        // trap is still in place.
        XSync(display, False);
        if (int error = gdk_x11_display_error_trap_pop(gdk_display)) {
          // Some lock variants may have been granted before one was refused, so all of them are
          // released and no partial grab remains.
          ungrab(display, entry);
          return make_error(error == BadAccess
                                ? "the combination is held by another application"
                                : "the X server refused the key grab (error " + std::to_string(error) + ")");
        }
        entry.grabbed = true;
        KeyDeliveryWatch::watch({entry.keycode, entry.mask});
      }
      std::lock_guard lock(mutex_);
      entries_[shortcut.id] = std::move(entry);
      return {};
    });
  }

  Status unregister_shortcut(const ServiceShortcut& shortcut) override {
    return on_main_thread<Status>([&]() -> Status {
      Entry entry;
      {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(shortcut.id);
        if (it == entries_.end()) return make_error("the shortcut is not registered");
        entry = std::move(it->second);
        entries_.erase(it);
      }
      // Grabbed entries exist only on an X11 display, which stays for the process's life.
      if (entry.grabbed) {
        KeyDeliveryWatch::unwatch({entry.keycode, entry.mask});
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        GdkDisplay* gdk_display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gdk_display);
        ungrab(display, entry);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
      }
      return {};
    });
  }

 private:
  // Control with Alt gives 4 | 8 = 12. The bits used here must be the ones on_key keeps from an
  // event's state, or presses would not match.
  static unsigned x_mask(uint32_t modifiers) {
    unsigned mask = 0;
    if (modifiers & kServiceShift) mask |= ShiftMask;
    if (modifiers & kServiceControl) mask |= ControlMask;
    if (modifiers & kServiceAlt) mask |= Mod1Mask;
    if (modifiers & kServiceSuper) mask |= Mod4Mask;
    return mask;
  }

  // Finds the modifier bit a lock key is bound to, since Num Lock and Scroll Lock have no fixed
  // one: a key code found in row 4 gives 1 << 4 = 16. The result is 0 when the key is absent or
  // bound to no modifier. Unused map slots hold 0, hence the test that the code is nonzero.
  static unsigned lock_mask_of(Display* display, KeySym keysym) {
    unsigned found = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    KeyCode code = XKeysymToKeycode(display, keysym);
    for (int mod = 0; map && code && mod < 8; ++mod)
      for (int i = 0; i < map->max_keypermod; ++i)
        if (map->modifiermap[mod * map->max_keypermod + i] == code) found = 1u << mod;
    if (map) XFreeModifiermap(map);
    return found;
  }

  // A grab matches the modifier state exactly, so every combination of active locks needs its own
  // grab. With Caps Lock at 2, Num Lock at 16 and Scroll Lock unbound, the list grows from {0} to
  // {0, 2} to {0, 2, 16, 18}.
  static std::vector<unsigned> lock_variants(Display* display) {
    std::vector<unsigned> variants{0};
    for (unsigned lock :
         {unsigned(LockMask), lock_mask_of(display, XK_Num_Lock), lock_mask_of(display, XK_Scroll_Lock)}) {
      if (!lock) continue;
      // The count is fixed first because the loop appends to the vector it reads.
      size_t count = variants.size();
      for (size_t i = 0; i < count; ++i) variants.push_back(variants[i] | lock);
    }
    return variants;
  }

  static void ungrab(Display* display, const Entry& entry) {
    for (unsigned variant : lock_variants(display))
      XUngrabKey(display, static_cast<int>(entry.keycode), entry.mask | variant, DefaultRootWindow(display));
    XSync(display, False);
  }

  void install_filter(Display* display) {
    if (filter_installed_) return;
    Bool detectable = False;
    // Without this a held key sends a release before each repeated press, and on_key would report
    // every repeat as a new press.
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    gdk_window_add_filter(gdk_get_default_root_window(), &GdkShortcutService::filter, this);
    filter_installed_ = true;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GdkShortcutService*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    return self->on_key(event->xkey, event->type == KeyPress) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  bool on_key(const XKeyEvent& key, bool press) {
    // Drops lock and pointer button bits: Control with Num Lock on arrives as 20 and is compared
    // as 4.
    unsigned relevant = key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    ServiceShortcut shortcut;
    ServiceShortcutCallback callback;
    {
      std::lock_guard lock(mutex_);
      Entry* match = nullptr;
      for (auto& [id, entry] : entries_) {
        if (entry.keycode != key.keycode) continue;
        // A release counts for the held entry whatever modifiers are still down.
        if (press ? entry.mask == relevant : entry.down) {
          match = &entry;
          break;
        }
      }
      if (!match) return false;
      // Still reported as handled, so that the filter withholds the repeat from GDK as it did the
      // first press.
      if (press == match->down) return true;  // an auto-repeated press
      match->down = press;
      if (match->grabbed) KeyDeliveryWatch::delivered(match->keycode, press);
      // Copied so the callback can run without the mutex: it may register or unregister on this
      // thread, which locks the same non-recursive mutex.
      shortcut = match->shortcut;
      callback = match->callback;
    }
    callback(shortcut, press ? ShortcutState::Pressed : ShortcutState::Released);
    return true;
  }

  std::mutex mutex_;  // guards entries_
  std::map<uint32_t, Entry> entries_;
  bool filter_installed_ = false;  // main thread only
};

}  // namespace

// Touches neither GDK nor X; the display is first looked up when a shortcut is registered.
std::shared_ptr<GlobalShortcutService> create_gdk_shortcut_service() {
  return std::make_shared<GdkShortcutService>();
}

}  // namespace parlen::platform::keys
