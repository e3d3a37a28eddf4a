/*
 * Implements the desktop shell on a GLib main loop. A factory function fixes the backend and
 * starts GTK, then builds the shell; the owner supplies the asset source and callbacks, creates
 * windows and enters run(), which blocks until quit() ends the loop. Windows sit in a map by label
 * and share one lazily made web context, whose scheme handler answers page requests from the asset
 * source. Menus and questions return at once and report through a callback later, while tell()
 * blocks until its dialog closes. Theme changes in the GTK settings are passed on to each window.
 */
#include "platform/linux/shell/gtk_shell.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <map>
#include <mutex>

#include "platform/linux/shell/gtk_web_window.h"
#include "platform/linux/shell/main_thread_queue.h"

namespace parlen::platform::shell {

namespace {

// Hands its own address to the GTK settings signals and to the scheme handler as user data, so the
// object has to stay in place while either can still fire.
class GtkShell : public Shell {
 public:
  GtkShell() : loop_(g_main_loop_new(nullptr, FALSE)) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&GtkShell::on_theme_setting), this);
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                       G_CALLBACK(&GtkShell::on_theme_setting), this);
    }
  }
  ~GtkShell() override {
    // Disconnected before the windows go, so that no theme signal can walk windows_ while it is
    // being emptied.
    if (GtkSettings* settings = gtk_settings_get_default())
      g_signal_handlers_disconnect_by_data(settings, this);
    // The windows' web views run on the shared context, so they are destroyed before the shell
    // gives up its reference to it.
    windows_.clear();
    if (context_) g_object_unref(context_);
    g_main_loop_unref(loop_);
  }

  void set_asset_source(AssetSource source) override { assets_ = std::move(source); }
  void set_callbacks(ShellCallbacks callbacks) override { callbacks_ = std::move(callbacks); }

  void set_application_icon(const std::string& icon_theme_dir, const std::string& name) override {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_theme_dir.c_str());
    gtk_window_set_default_icon_name(name.c_str());
  }

  Result<Window*> create_window(const WindowOptions& options) override {
    // Labels are the key for every later lookup, so a duplicate is refused before a context or a
    // window is made.
    if (windows_.contains(options.label))
      return make_error("a window labelled " + options.label + " already exists");
    WebKitWebContext* context = shared_context(options.data_dir);
    // All pages share one web process: the application's pages are small, and a process of
    // their own would cost each tens of megabytes for nothing.
    WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->web_view();
    // With a related view the new window joins that view's context and process and leaves the
    // context argument unused; only a window made while the map is empty is built on the context
    // directly.
    auto window = std::make_unique<GtkWebWindow>(context, related, options, callbacks_);
    Window* made = window.get();
    // Moving the unique_ptr leaves the window where it is on the heap, so the pointer taken above
    // stays valid. It is borrowed: the map owns the window until the shell is destroyed.
    windows_.emplace(options.label, std::move(window));
    return made;
  }

  Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
  }

  std::vector<Monitor> monitors() const override {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    // Without a display the list is empty, which callers see as having no monitors rather than as
    // an error.
    if (!display) return monitors;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry, work;
      gdk_monitor_get_geometry(monitor, &geometry);
      gdk_monitor_get_workarea(monitor, &work);
      // GDK reports application pixels; the monitor record is in device pixels.
      const int scale = gdk_monitor_get_scale_factor(monitor);
      const char* model = gdk_monitor_get_model(monitor);
      // Origins are scaled along with sizes: a monitor at x 1920, 1920 by 1080 application pixels
      // with scale 2, is recorded at x 3840 with 3840 by 2160. A monitor without a model name gets
      // an empty one.
      monitors.push_back(Monitor{geometry.x * scale, geometry.y * scale, geometry.width * scale,
                                 geometry.height * scale, work.y * scale, work.height * scale,
                                 static_cast<double>(scale), monitor == primary, model ? model : "",
                                 work.x * scale, work.width * scale});
    }
    return monitors;
  }

  std::optional<Position> cursor_position() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    // The factor comes from the monitor under the pointer, as in monitors(), so both answers are
    // in the same units: a pointer at 100, 50 on a scale 2 monitor gives 200, 100. With no monitor
    // the factor is 1.
    const double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return Position{x * scale, y * scale};
  }

  Status popup_menu(std::string_view window_label, std::vector<MenuEntry> entries, std::optional<Position> at,
                    std::function<void(const std::string& id)> chosen) override {
    auto it = windows_.find(std::string(window_label));
    if (it == windows_.end()) return make_error("window not found: " + std::string(window_label));
    GtkWidget* parent = GTK_WIDGET(it->second->gtk_window());
    GdkWindow* shown = gtk_widget_get_window(parent);
    // Both checks are needed: a window never realized has no GdkWindow, while one that was hidden
    // later keeps its GdkWindow but is no longer visible.
    if (!shown || !gtk_widget_get_visible(parent))
      return make_error("window " + std::string(window_label) + " is not shown");
    // This function returns while the menu is still open, so the callback moves to shared storage
    // that the items of the menu and its submenus hold together. It is freed with the last item's
    // handler.
    auto pick = std::make_shared<std::function<void(const std::string&)>>(std::move(chosen));
    GtkWidget* menu = build_menu(entries, pick);
    gtk_menu_attach_to_widget(GTK_MENU(menu), parent, nullptr);
    // Items are activated after the menu closes; the menu goes once that has happened.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* closed, gpointer) {
                       g_idle_add(
                           +[](gpointer held) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(held));
                             return G_SOURCE_REMOVE;
                           },
                           closed);
                     }),
                     nullptr);
    // A one pixel rectangle in the window's own coordinates. With north-west gravity on both
    // sides, the menu's top left corner lands on it: a position of 40.7, 12 puts it at 40, 12.
    GdkRectangle anchor{0, 0, 1, 1};
    if (at) {
      anchor.x = static_cast<int>(at->x);
      anchor.y = static_cast<int>(at->y);
    } else {
      GdkDisplay* display = gdk_window_get_display(shown);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gdk_window_get_device_position(shown, pointer, &anchor.x, &anchor.y, nullptr);
    }
    gtk_menu_popup_at_rect(GTK_MENU(menu), shown, &anchor, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
    return {};
  }

  bool run_on_main_thread(std::function<void()> job) override { return queue_.post(std::move(job)); }

  void ask(const AskOptions& options, std::function<void(bool yes)> answer) override {
    // An unknown label is no error here: the question is then shown without a parent window.
    auto it = windows_.find(options.parent_label);
    GtkWindow* parent = it == windows_.end() ? nullptr : it->second->gtk_window();
    const GtkMessageType type = options.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_INFO;
    // The message goes in as an argument of "%s", never as the format itself.
    const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, flags, type, GTK_BUTTONS_YES_NO, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    // The answer has to outlive this call, since the dialog is only shown and not waited for. The
    // response handler deletes it after its one use.
    auto* pending = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                            auto* reply = static_cast<std::function<void(bool)>*>(data);
                            // Disconnect first: destroying the dialog would otherwise answer a second time.
                            g_signal_handlers_disconnect_by_data(shown, data);
                            // The dialog is gone before the answer runs, so the callback may open
                            // another window or dialog. Closing the dialog without choosing a
                            // button counts as no, because only the yes response compares equal.
                            gtk_widget_destroy(GTK_WIDGET(shown));
                            (*reply)(response == GTK_RESPONSE_YES);
                            delete reply;
                          }),
                          pending, nullptr, GConnectFlags(0));
    gtk_widget_show(dialog);
  }

  void tell(const AskOptions& options) override {
    const GtkMessageType type = options.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_CLOSE, "%s",
                                               options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    // Its own loop: the application's may not be running yet, or ever.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  Status set_clipboard_text(std::string_view text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return make_error("no clipboard on this display");
    // The length is passed explicitly because a string_view need not end in a zero byte.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
  }

  int run() override {
    // A quit(3) made before this point skips the loop entirely, and the function returns 3.
    if (!quit_requested_) g_main_loop_run(loop_);
    // Nothing drains the queue from here on; later jobs are refused instead of lost.
    queue_.close();
    return exit_code_.load();
  }

  void quit(int exit_code) override {
    // The code is stored before the flag, so a run() that sees the flag set also finds the
    // matching exit code.
    exit_code_ = exit_code;
    quit_requested_ = true;
    // Through the queue as well: a quit asked for before the loop runs must still end it.
    g_main_loop_quit(loop_);
    queue_.post([this] { g_main_loop_quit(loop_); });
  }

 private:
  WebKitWebContext* shared_context(const std::string& data_dir) {
    // Only the first window's data folder counts; later calls get the same context, whatever
    // folder they name. The pointer is borrowed, and the shell keeps the reference.
    if (context_) return context_;
    if (data_dir.empty()) {
      // WebKit keeps the pages' storage in $XDG_DATA_HOME/<program> and its caches in
      // $XDG_CACHE_HOME/<program>, made readable by all; they are the user's own, as the data
      // folder is.
      for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
        gchar* folder = g_build_filename(base, g_get_prgname(), nullptr);
        // The mode given to mkdir applies only to folders it creates. A folder that already exists
        // also yields 0, so the chmod is what narrows an older one.
        if (g_mkdir_with_parents(folder, 0700) == 0) g_chmod(folder, 0700);
        g_free(folder);
      }
      context_ = webkit_web_context_new();
    } else {
      WebKitWebsiteDataManager* data =
          webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                          (data_dir + "/cache").c_str(), nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(data);
      // The context holds its own reference to the data manager, so the local one is dropped.
      g_object_unref(data);
    }
    // The scheme is registered before the context is handed out, because a window starts loading
    // its page from this scheme in its constructor.
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(),
                                           &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    return context_;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AssetResponse> asset;
    // The source is looked up at each request, so it can be set after the context exists; until
    // then every request ends as not found.
    if (shell->assets_) asset = shell->assets_(path ? path : "");
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // WebKit reads the stream after this function has returned, so the bytes move into a heap
    // string that the GBytes deletes when its last reference goes.
    auto* bytes = new std::string(std::move(asset->bytes));
    GBytes* data = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer held) { delete static_cast<std::string*>(held); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Each object holds the next one: response, stream, bytes. Dropping the local references
    // leaves the request's chain to free them all when the reading is done.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
  }

  using MenuChoice = std::shared_ptr<std::function<void(const std::string&)>>;

  // Calls itself for submenus, passing the same callback down, so a choice at any depth reports
  // through the one function. Destroying the top menu takes the submenus along.
  static GtkWidget* build_menu(const std::vector<MenuEntry>& entries, const MenuChoice& pick) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuEntry& entry : entries) {
      GtkWidget* item = nullptr;
      if (entry.separator) {
        item = gtk_separator_menu_item_new();
      } else if (entry.checkable) {
        item = gtk_check_menu_item_new_with_mnemonic(entry.text.c_str());
        // Set before the handler below is connected: changing the state emits "activate", and an
        // initially checked item would otherwise report a choice nobody made.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
      } else {
        item = gtk_menu_item_new_with_mnemonic(entry.text.c_str());
      }
      gtk_widget_set_sensitive(item, entry.enabled);
      // An entry that opens a submenu gets no handler, so its own id is never reported; only its
      // children can be chosen.
      if (!entry.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.submenu, pick));
      } else if (!entry.separator) {
        // Each item carries its own copy of the id, as the entries are gone by the time it is
        // activated. The closure's destroy notify frees the copy with the item.
        struct Choice {
          MenuChoice pick;
          std::string id;
        };
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* choice = static_cast<Choice*>(data);
              if (*choice->pick) (*choice->pick)(choice->id);
            }),
            new Choice{pick, entry.id}, +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); },
            GConnectFlags(0));
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return menu;
  }

  // Also reached from a window's set_theme(), which writes the process-wide dark preference; that
  // window has stored its new theme by then, so it repaints with the right colours.
  static void on_theme_setting(GObject*, GParamSpec*, gpointer self) {
    for (auto& [label, window] : static_cast<GtkShell*>(self)->windows_) window->notify_theme_changed();
  }

  GMainLoop* loop_;
  MainThreadQueue queue_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};
  AssetSource assets_;
  ShellCallbacks callbacks_;
  // Null until the first window is created; from then on an owned reference.
  WebKitWebContext* context_ = nullptr;
  // Owns the windows. No method removes a single entry, so pointers handed out last as long as the
  // shell.
  std::map<std::string, std::unique_ptr<GtkWebWindow>> windows_;
};

}  // namespace

Result<std::unique_ptr<Shell>> create_gtk_shell() {
  // The windows' class (WM_CLASS, and the application id on Wayland) that the desktop entry's
  // StartupWMClass names; without it GTK would call them "<unknown>".
  g_set_prgname("parlen");
  // The checking variant returns false when no display opens, where gtk_init would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr))
    return make_error("Failed to open the display for the desktop shell");
  // GTK takes every locale category from the environment; numbers stay in the C locale, so
  // that a comma-decimal language reads and writes model metadata, settings and files the way
  // every other start does. The interface keeps the user's language. Before the threads that
  // the application starts next: setlocale is not safe beside a thread that uses the locale.
  std::setlocale(LC_NUMERIC, "C");
  // Built only after GTK is up, since the constructor connects to the default settings, which need
  // a display.
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>());
}

Result<std::unique_ptr<Shell>> create_gtk_shell(const session::DesktopSession& session) {
  // One backend for the process: GDK would otherwise pick Wayland for every window, the
  // overlay included, even where it could not be placed, or fall back without saying so.
  const char* backend = nullptr;
  // Wayland wins even when an X display is named too. With neither, the backend stays null and GDK
  // makes its own choice.
  if (session.windows_on_wayland()) {
    backend = "wayland";
  } else if (!session.x_display.empty()) {
    backend = "x11";
  }
  // Has to come before create_gtk_shell(), because the display is opened during GTK's
  // initialisation.
  if (backend) gdk_set_allowed_backends(backend);
  auto shell = create_gtk_shell();
  // Only a forced backend gets the fuller message; otherwise the first error is returned as it is.
  if (!shell && backend)
    return make_error(std::string("Failed to open the ") +
                      (session.windows_on_wayland() ? "Wayland" : "X11") +
                      " display for the desktop shell (" + session::describe_session(session) + ")");
  return shell;
}

}  // namespace parlen::platform::shell
