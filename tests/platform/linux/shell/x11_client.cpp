/*
 * Drives a real X server over a connection of its own, so that a desktop test can look at windows
 * from outside the program that owns them. Creating a client registers its connection with an
 * error handler shared by the whole process, which turns errors about vanished windows into failed
 * calls; the methods then report such failures as an empty or false result. Requests are buffered
 * by Xlib, so methods that only send something end with a flush or a sync. Other methods use the
 * connection unchecked, so connected() has to be true before they are called.
 */
#include "tests/platform/linux/shell/x11_client.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace parlen::testing {
namespace {

// Other programs' windows come and go while a test walks the window tree or reads one of them:
// on a client's own connection an error about a window that is gone means "not there" (the call
// returns its failure), where Xlib's default handler would end the whole test process. Errors
// on other connections (GTK's, in tests that run a shell in-process) go to the handler before.
std::mutex clients_mutex;
// Guarded by clients_mutex, because the error handler can run on whichever thread is using a
// connection.
std::vector<Display*> client_displays;
XErrorHandler handler_before = nullptr;

// Only BadWindow and BadDrawable on a registered connection are swallowed. A BadMatch there, for
// example from focusing an unmapped window, still reaches the handler before.
int ignore_vanished_windows(Display* display, XErrorEvent* error) {
  {
    // The lock covers the lookup alone, so the handler before never runs while it is held.
    std::lock_guard lock(clients_mutex);
    const bool ours =
        std::find(client_displays.begin(), client_displays.end(), display) != client_displays.end();
    if (ours && (error->error_code == BadWindow || error->error_code == BadDrawable)) return 0;
  }
  return handler_before != nullptr ? handler_before(display, error) : 0;
}

void register_client(Display* display) {
  static std::once_flag installed;
  // Installed once per process: a second XSetErrorHandler would return this same handler as the
  // one before, and it would then call itself without end.
  std::call_once(installed, [] { handler_before = XSetErrorHandler(ignore_vanished_windows); });
  std::lock_guard lock(clients_mutex);
  client_displays.push_back(display);
}

void unregister_client(Display* display) {
  std::lock_guard lock(clients_mutex);
  std::erase(client_displays, display);
}

}  // namespace

X11Client::X11Client(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_) register_client(display_);
}

X11Client::~X11Client() {
  if (!display_) return;
  // XCloseDisplay still syncs with the server and can deliver late errors, so the display stays
  // registered until it has returned.
  XCloseDisplay(display_);
  unregister_client(display_);
}

// Depth first: a child's own title is compared before its descendants are searched, and the first
// match ends the walk at every level.
std::optional<Window> X11Client::search(Window parent, const std::string& title) {
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  // A window destroyed since its parent was listed fails here and counts as having no match, so
  // the walk goes on with its siblings.
  if (!XQueryTree(display_, parent, &root_return, &parent_return, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display_, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = search(children[i], title);
  }
  if (children) XFree(children);
  return found;
}

std::optional<Window> X11Client::find_window(const std::string& title) {
  return search(DefaultRootWindow(display_), title);
}

bool X11Client::is_viewable(Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window, &attributes)) return false;
  // IsViewable needs every ancestor mapped too; a mapped window inside an unmapped parent gives
  // false.
  return attributes.map_state == IsViewable;
}

bool X11Client::accepts_input(Window window) {
  XWMHints* hints = XGetWMHints(display_, window);
  if (!hints) return true;
  // Input is refused only by an explicit hint: hints without the InputHint flag count as
  // accepting, just like no hints at all.
  const bool accepts = !(hints->flags & InputHint) || hints->input;
  XFree(hints);
  return accepts;
}

void X11Client::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window. That client decides whether to close, so the window may still exist when this returns.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

std::vector<Window> X11Client::root_windows(const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> windows;
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, property, False), 0,
                         4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands out format 32 items as longs, 8 bytes each on a 64-bit system, so the data must
    // not be read as 32-bit integers.
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    windows.assign(ids, ids + count);
  }
  if (data) XFree(data);
  return windows;
}

std::optional<Window> X11Client::active_window() {
  const std::vector<Window> active = root_windows("_NET_ACTIVE_WINDOW");
  // A window manager may keep the property but set it to 0 while no window is active.
  if (active.empty() || active.front() == 0) return std::nullopt;
  return active.front();
}

std::vector<Window> X11Client::stacking() {
  return root_windows("_NET_CLIENT_LIST_STACKING");
}

Window X11Client::create_focused_window(const std::string& title) {
  const int screen = DefaultScreen(display_);
  Window window = XCreateSimpleWindow(display_, RootWindow(display_, screen), 10, 10, 200, 100, 0,
                                      BlackPixel(display_, screen), WhitePixel(display_, screen));
  XStoreName(display_, window, title.c_str());
  // Selected before mapping, or the MapNotify awaited below might never be reported.
  XSelectInput(display_, window, StructureNotifyMask);
  XMapWindow(display_, window);
  XEvent event;
  // XNextEvent sends the buffered requests and blocks until the window is mapped. Focusing it
  // sooner could raise BadMatch, which the error handler does not swallow.
  do XNextEvent(display_, &event);
  while (event.type != MapNotify);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  return window;
}

// Besides a real window, the result can be None (0) or PointerRoot (1), when no particular window
// holds the focus.
Window X11Client::focused_window() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

void X11Client::focus(Window window) {
  XRaiseWindow(display_, window);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

std::optional<ScreenRect> X11Client::geometry(Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // The attributes' own x and y are relative to the parent, which may be a window manager's frame.
  // Translating the window's origin gives root coordinates: at (4, 24) inside a borderless frame
  // at (100, 50) it becomes (104, 74).
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return ScreenRect{x, y, attributes.width, attributes.height};
}

std::optional<ScreenRect> X11Client::shape_extents(Window window) {
  Bool bounding_shaped = False, clip_shaped = False;
  int bx = 0, by = 0, cx = 0, cy = 0;
  unsigned int bw = 0, bh = 0, cw = 0, ch = 0;
  // The query fills in the clip shape as well, which is ignored; a window with only a clip shape
  // still gives nothing.
  if (!XShapeQueryExtents(display_, window, &bounding_shaped, &bx, &by, &bw, &bh, &clip_shaped, &cx, &cy, &cw,
                          &ch) ||
      !bounding_shaped)
    return std::nullopt;
  return ScreenRect{bx, by, static_cast<int>(bw), static_cast<int>(bh)};
}

void X11Client::warp_pointer(int x, int y) {
  // No source window makes the move unconditional, and the root as destination makes x and y
  // absolute.
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

std::optional<unsigned long> X11Client::pixel(Window window, int x, int y) {
  // The window must be viewable and the point inside it, otherwise the server answers BadMatch
  // rather than an image.
  XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;  // a 24-bit TrueColor visual
  XDestroyImage(image);
  return value;
}

Window X11Client::create_backdrop(const ScreenRect& area, unsigned long rgb) {
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  // Keeps a window manager from framing, moving or restacking the backdrop.
  attributes.override_redirect = True;
  attributes.background_pixel = rgb;  // a 24-bit TrueColor visual takes the value as is
  Window window = XCreateWindow(display_, RootWindow(display_, screen), area.x, area.y, area.width,
                                area.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
  XMapWindow(display_, window);
  XLowerWindow(display_, window);
  XSync(display_, False);
  return window;
}

std::optional<std::string> X11Client::clipboard_text() {
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  const Atom target = XInternAtom(display_, "PARLEN_TEST_CLIPBOARD", False);
  // The selection's owner writes its answer into a property of this window, which is never mapped.
  const Window requestor = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(display_, clipboard, utf8, target, requestor, CurrentTime);
  XFlush(display_);
  std::optional<std::string> text;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < limit) {
    XEvent event;
    // Polls rather than blocking in XNextEvent, so that an owner that never answers costs 5
    // seconds and not the whole test run.
    if (!XCheckTypedWindowEvent(display_, requestor, SelectionNotify, &event)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // None means that there is no owner or that it refused UTF-8, so waiting longer would bring
    // nothing.
    if (event.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, requestor, target, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      text = std::string(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    break;
  }
  XDestroyWindow(display_, requestor);
  return text;
}

}  // namespace parlen::testing

namespace parlen::testing {

std::optional<std::pair<std::string, std::string>> X11Client::wm_class(Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return std::nullopt;
  // Copied before the freeing below, since Xlib allocated both names; a missing one becomes an
  // empty string.
  std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "",
                                            hint.res_class ? hint.res_class : ""};
  XFree(hint.res_name);
  XFree(hint.res_class);
  return names;
}

std::vector<int> X11Client::icon_widths(Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<int> widths;
  Atom icon = XInternAtom(display_, "_NET_WM_ICON", False);
  if (XGetWindowProperty(display_, window, icon, 0, 1 << 24, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success ||
      !data)
    return widths;
  // Each image: width, height, then width * height pixels; format 32 items are longs.
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  // A 16x16 image takes 2 + 256 = 258 items, so a 32x32 one after it starts at 258 and ends at
  // 1284. With a count of 1284 the loop stops there and gives {16, 32}.
  for (unsigned long at = 0; at + 2 <= count;) {
    unsigned long width = items[at], height = items[at + 1];
    widths.push_back(static_cast<int>(width));
    at += 2 + width * height;
  }
  XFree(data);
  return widths;
}

}  // namespace parlen::testing
