/*
 * Implements the clipboard on GTK's own clipboard objects. Reads and writes first pass through
 * reachable(), which turns them down under Wayland while no window of this process has the focus.
 * Plain writes leave the content with GTK, while a lazy offer registers provide() and cleared(),
 * which GTK calls when the text is read or replaced. The OfferData behind such an offer is shared
 * by GTK's callbacks and the caller's handle.
 */
#include "platform/linux/clipboard/gtk_clipboard.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "platform/linux/clipboard/marker_types.h"
#include "platform/linux/clipboard/serve_for.h"

namespace parlen::platform::clipboard {
namespace {

// Under Wayland a client may set the clipboard, and learns what is on it, only while one of its
// windows has the keyboard focus: otherwise the compositor ignores the write, and GTK answers
// reads from what it last knew, while applications read what is really there.
constexpr std::string_view kFocusNeeded =
    "Unknown error while interacting with the clipboard: under Wayland a window reaches the clipboard only "
    "while it has the keyboard focus, and no Parlen window has it (wl-clipboard reaches it without)";

// On another backend, such as X11, focus does not matter and the answer is false. Under Wayland
// one active toplevel window is enough.
bool wayland_without_focus() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return false;
  GList* windows = gtk_window_list_toplevels();
  bool focused = false;
  for (GList* window = windows; window; window = window->next)
    focused = focused || gtk_window_is_active(GTK_WINDOW(window->data));
  // Frees only the list; the windows in it still belong to GTK.
  g_list_free(windows);
  return !focused;
}

Status reachable() {
  if (wayland_without_focus()) return make_error(std::string(kFocusNeeded));
  return {};
}

GtkClipboard* system_clipboard() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// Has two kinds of owners: the shared_ptr on the heap that GTK carries as user data, and the
// GtkLazyOffer. It therefore outlasts the loss of the clipboard for as long as the caller keeps
// the handle.
struct OfferData {
  std::string text;
  LazyOfferCallbacks callbacks;
  std::atomic<bool> owned{true};
};

class GtkLazyOffer : public LazyTextOffer {
 public:
  explicit GtkLazyOffer(std::shared_ptr<OfferData> data) : data_(std::move(data)) {}
  bool still_owned() const override { return data_->owned.load(); }

 private:
  std::shared_ptr<OfferData> data_;
};

// `info` is the number given with the target in offer_text_lazily(): 0 for the text types, 1 for
// the markers. Only a text read is reported, before the text is set.
void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user_data) {
  auto* data = static_cast<std::shared_ptr<OfferData>*>(user_data);
  if (info == 0) {
    if ((*data)->callbacks.on_text_read) (*data)->callbacks.on_text_read();
    gtk_selection_data_set_text(selection, (*data)->text.c_str(), static_cast<gint>((*data)->text.size()));
  } else {
    // A length of 0 still answers the request, with empty content in 8-bit units.
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(""), 0);
  }
}

// GTK calls this once when the offer is replaced or cleared. It drops GTK's reference, so
// `user_data` must not be used afterwards; `owned` is already false when the callback runs.
void cleared(GtkClipboard*, gpointer user_data) {
  auto* data = static_cast<std::shared_ptr<OfferData>*>(user_data);
  (*data)->owned = false;
  if ((*data)->callbacks.on_ownership_lost) (*data)->callbacks.on_ownership_lost();
  delete data;
}

class GtkClipboardService : public Clipboard {
 public:
  Result<std::string> read_text() override {
    if (Status ok = reachable(); !ok) return std::move(ok).take_error();
    // Runs a main loop until the owner answers, so other callbacks can run during the call. The
    // string returned has to be freed with g_free.
    gchar* text = gtk_clipboard_wait_for_text(system_clipboard());
    if (!text) return make_error(std::string(kContentNotAvailable));
    std::string out(text);
    g_free(text);
    return out;
  }

  Result<ClipboardImage> read_image() override {
    if (Status ok = reachable(); !ok) return std::move(ok).take_error();
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(system_clipboard());
    if (!pixbuf) return make_error(std::string(kContentNotAvailable));
    // Both branches yield a reference of its own, so `pixbuf` can be released next whether or not
    // it already had alpha.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
      if (rgba) g_object_unref(rgba);
      return make_error(std::string(kConversionFailure));
    }
    ClipboardImage image;
    image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.reserve(size_t(image.width) * image.height * 4);
    // Copied row by row because rows may be padded: with a width of 3 and a stride of 16, row 1
    // starts at byte 16 and only 12 bytes of it are taken.
    for (uint32_t row = 0; row < image.height; ++row)
      image.rgba.insert(image.rgba.end(), pixels + size_t(row) * stride,
                        pixels + size_t(row) * stride + image.width * 4);
    g_object_unref(rgba);
    return image;
  }

  Status write_text(std::string_view text) override {
    if (Status ok = reachable(); !ok) return ok;
    // The length is passed because a string_view need not end in a null byte; GTK keeps its own
    // copy.
    gtk_clipboard_set_text(system_clipboard(), text.data(), static_cast<gint>(text.size()));
    return {};
  }

  Status write_selection_text(std::string_view text) override {
    if (Status ok = reachable(); !ok) return ok;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), text.data(),
                           static_cast<gint>(text.size()));
    return {};
  }

  Result<std::string> read_selection_text() override {
    if (Status ok = reachable(); !ok) return std::move(ok).take_error();
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
    if (!text) return make_error(std::string(kContentNotAvailable));
    std::string out(text);
    g_free(text);
    return out;
  }

  Status clear_selection() override {
    if (Status ok = reachable(); !ok) return ok;
    GtkClipboard* primary = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
    // Takes ownership first, as in clear(): gtk_clipboard_clear does nothing while another program
    // owns the selection.
    gtk_clipboard_set_text(primary, "", 0);
    gtk_clipboard_clear(primary);
    return {};
  }

  Status write_image(const ClipboardImage& image) override {
    if (Status ok = reachable(); !ok) return ok;
    // The buffer must hold exactly 4 bytes per pixel, without padding: a 2 x 2 image needs 16. The
    // pixbuf below reads it by these sizes without checking.
    if (image.rgba.size() != size_t(image.width) * image.height * 4 || image.width == 0 || image.height == 0)
      return make_error(std::string(kConversionFailure));
    // The pixbuf uses the bytes in place and can outlive `image`, so it gets its own copy, which
    // the lambda deletes with the pixbuf's last reference.
    auto* copy = new std::vector<uint8_t>(image.rgba);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4),
        [](guchar*, gpointer bytes) { delete static_cast<std::vector<uint8_t>*>(bytes); }, copy);
    gtk_clipboard_set_image(system_clipboard(), pixbuf);
    // The clipboard holds its own reference by now; this gives up only the local one.
    g_object_unref(pixbuf);
    return {};
  }

  Status clear() override {
    if (Status ok = reachable(); !ok) return ok;
    // Only the owner can give the clipboard up; take it first, so it ends up with no owner.
    gtk_clipboard_set_text(system_clipboard(), "", 0);
    gtk_clipboard_clear(system_clipboard());
    return {};
  }

  void wait_serving(std::chrono::milliseconds duration) override { serve_for(duration); }

  // GTK stores the clipboard with its manager (the SAVE_TARGETS protocol) only when gtk_main()
  // ends; our loop is a GMainLoop. Plain texts and images are storable (GTK marks them so);
  // a lazy offer is not, as its marker types ask. The call runs a main loop until the
  // manager has copied the contents, and returns at once without a manager.
  void hand_to_manager() override { gtk_clipboard_store(system_clipboard()); }

  Result<std::shared_ptr<LazyTextOffer>> offer_text_lazily(std::string text,
                                                           LazyOfferCallbacks callbacks) override {
    if (Status ok = reachable(); !ok) return std::move(ok).take_error();
    std::vector<GtkTargetEntry> targets = {
        {const_cast<gchar*>("UTF8_STRING"), 0, 0}, {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
        {const_cast<gchar*>("text/plain"), 0, 0},  {const_cast<gchar*>("STRING"), 0, 0},
        {const_cast<gchar*>("TEXT"), 0, 0},
    };
    // The 1 is what provide() tells the markers by.
    for (const char* marker : kMarkerTypes) targets.push_back({const_cast<gchar*>(marker), 0, 1});
    auto data = std::make_shared<OfferData>();
    data->text = std::move(text);
    data->callbacks = std::move(callbacks);
    // GTK carries a single raw pointer, so the shared_ptr itself goes on the heap; cleared()
    // deletes it.
    auto* user_data = new std::shared_ptr<OfferData>(data);
    if (!gtk_clipboard_set_with_data(system_clipboard(), targets.data(), static_cast<guint>(targets.size()),
                                     provide, cleared, user_data)) {
      // After a refusal GTK does not call cleared(), so the reference is released here.
      delete user_data;
      return make_error("the clipboard refused the offer");
    }
    return std::shared_ptr<LazyTextOffer>(std::make_shared<GtkLazyOffer>(data));
  }
};

}  // namespace

// Does not check for focus: that can change at any time, so the calls test it themselves.
std::shared_ptr<Clipboard> create_gtk_clipboard() {
  return std::make_shared<GtkClipboardService>();
}

}  // namespace parlen::platform::clipboard
