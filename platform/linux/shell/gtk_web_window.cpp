#include "platform/linux/shell/gtk_web_window.h"

#include <gtk-layer-shell.h>

#include <algorithm>
#include <string_view>

#include "platform/linux/shell/window_activation.h"

namespace parlen::platform::shell {

namespace {

constexpr const char* kMessageHandler = "parlen";

// GTK's own dark variant, as the theme settings report it.
bool system_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name,
               nullptr);
  const bool dark_name = theme_name && std::string_view(theme_name).ends_with("-dark");
  g_free(theme_name);
  return prefer_dark || dark_name;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  const std::string origin = std::string(kAppOrigin) + "/";
  return uri.starts_with(origin);
}

GtkWebWindow::GtkWebWindow(WebKitWebContext* context, WebKitWebView* related, const WindowOptions& options,
                           const ShellCallbacks& callbacks)
    : label_(options.label),
      focusable_(options.focusable),
      fixed_size_(!options.resizable),
      transparent_(options.transparent),
      always_on_top_(options.always_on_top),
      callbacks_(callbacks) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(options.size.width),
                              static_cast<int>(options.size.height));
  if (options.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_size->width);
    hints.min_height = static_cast<int>(options.min_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (fixed_size_) {
    fix_size(options.size);
  } else {
    gtk_window_set_resizable(window, TRUE);
  }
  gtk_window_set_decorated(window, options.decorations);
  if (!options.focusable) {
    // The overlay must never take the keyboard from the application being dictated into:
    // WM_HINTS input false, no focus when mapped, and a type window managers leave unfocused.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    // Under Wayland a toplevel can neither place itself nor stay above others: the panel is
    // a layer surface instead, when the compositor offers the layer shell.
    if (gtk_layer_is_supported()) {
      layer_surface_ = true;
      gtk_layer_init_for_window(window);
      gtk_layer_set_namespace(window, options.label.c_str());
      gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_TOP);
      gtk_layer_set_keyboard_interactivity(window, FALSE);
      gtk_layer_set_exclusive_zone(window, 0);
    }
  }
  if (options.always_on_top) {
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
  }
  if (options.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
  }
  if (options.position) (void)set_position(*options.position);
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::parlen", G_CALLBACK(&GtkWebWindow::on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  // Each view keeps its own content manager, so a page's messages name the window they came from.
  view_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                 "user-content-manager", content, nullptr)
                                  : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                 "user-content-manager", content, nullptr));
  g_object_unref(content);
  // The pages are light; composited GPU drawing would load a GL stack (software GL on most
  // machines without a GPU) into the process for nothing.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else {
    background_ = options.background;
    paint_theme_background();
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkWebWindow::on_active_changed), this);
  // Connected to the window, so it sees the key before the page does.
  if (options.quit_accelerator)
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWebWindow::on_key_press), this);
  // After the page's drawing: tells when a shaped window's outline may have moved.
  if (options.transparent)
    g_signal_connect_after(view_, "draw", G_CALLBACK(&GtkWebWindow::on_view_drawn), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  std::string page = options.page.empty() ? "/" : options.page;
  if (!page.starts_with("/")) page = "/" + page;
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + page).c_str());
  if (options.visible) (void)show();
}

GtkWebWindow::~GtkWebWindow() {
  stop_following_shape();
  if (snapshots_) g_object_unref(snapshots_);
  if (shape_) cairo_region_destroy(shape_);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

Status GtkWebWindow::show() {
  if (focusable_) {
    gtk_window_present(GTK_WINDOW(window_));
  } else {
    gtk_widget_show(window_);
  }
  follow_shape();
  return {};
}

Status GtkWebWindow::hide() {
  stop_following_shape();
  gtk_widget_hide(window_);
  return {};
}

void GtkWebWindow::fix_size(Size size) {
  const int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  // A layer surface whose window has no size request never draws its web view: GTK's frame
  // clock does not start, so no buffer is ever attached (gtk-layer-shell 0.8).
  gtk_widget_set_size_request(window_, width, height);
  gtk_window_set_default_size(window, width, height);
  gtk_window_resize(window, width, height);
}

bool GtkWebWindow::needs_shape() const {
  return transparent_ && !gdk_screen_is_composited(gtk_widget_get_screen(window_));
}

void GtkWebWindow::follow_shape() {
  if (!needs_shape()) return;
  if (!shape_) {
    // Nothing shows until the page's first drawing is known: a black box would be worse.
    shape_ = cairo_region_create();
    gtk_widget_shape_combine_region(window_, shape_);
    gtk_widget_input_shape_combine_region(window_, shape_);
  }
  if (!snapshots_) snapshots_ = g_cancellable_new();
  outline_may_have_moved();
}

void GtkWebWindow::stop_following_shape() {
  if (shape_timer_) g_source_remove(shape_timer_);
  shape_timer_ = 0;
  if (snapshots_) {
    g_cancellable_cancel(snapshots_);
    g_object_unref(snapshots_);
    snapshots_ = nullptr;
  }
  snapshot_pending_ = false;
  shape_stale_ = false;
}

gboolean GtkWebWindow::on_view_drawn(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->snapshots_) return FALSE;
  GdkRectangle drawn;
  if (!gdk_cairo_get_clip_rectangle(cr, &drawn)) return FALSE;
  // What the page redraws strictly inside its outline (a level bar, the pulsing dot) cannot
  // move the outline: only drawing that reaches it or lies beyond it asks for a new shape.
  const cairo_rectangle_int_t around{drawn.x - 1, drawn.y - 1, drawn.width + 2, drawn.height + 2};
  if (window->shape_ && cairo_region_contains_rectangle(window->shape_, &around) == CAIRO_REGION_OVERLAP_IN)
    return FALSE;
  window->outline_may_have_moved();
  return FALSE;
}

void GtkWebWindow::outline_may_have_moved() {
  if (!snapshots_) return;
  shape_stale_ = true;
  if (shape_timer_) return;  // the running timer takes the next snapshot
  take_shape_snapshot();
  shape_timer_ = g_timeout_add(kShapeIntervalMs, &GtkWebWindow::on_shape_tick, this);
}

gboolean GtkWebWindow::on_shape_tick(gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (window->snapshot_pending_) return G_SOURCE_CONTINUE;
  // While the shape is empty the window is wholly obscured and the view draws nothing that
  // could tell: the page is asked for its drawing until it shows something.
  if (window->shape_stale_ || !window->shape_ || cairo_region_is_empty(window->shape_)) {
    window->take_shape_snapshot();
    return G_SOURCE_CONTINUE;
  }
  // The outline has kept still since the last snapshot: nothing to follow until it is redrawn.
  window->shape_timer_ = 0;
  return G_SOURCE_REMOVE;
}

void GtkWebWindow::take_shape_snapshot() {
  if (snapshot_pending_ || !snapshots_) return;
  shape_stale_ = false;
  snapshot_pending_ = true;
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, snapshots_,
                               &GtkWebWindow::on_snapshot, this);
}

void GtkWebWindow::on_snapshot(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!surface) {
    // A cancelled snapshot may belong to a window that is gone: touch nothing.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (!cancelled) {
      auto* window = static_cast<GtkWebWindow*>(self);
      window->snapshot_pending_ = false;
      window->shape_stale_ = true;  // the timer tries again
    }
    return;
  }
  auto* window = static_cast<GtkWebWindow*>(self);
  window->snapshot_pending_ = false;
  cairo_region_t* drawn = gdk_cairo_region_create_from_surface(surface);
  cairo_surface_destroy(surface);
  if (window->shape_ && cairo_region_equal(drawn, window->shape_)) {
    cairo_region_destroy(drawn);
    return;
  }
  if (window->shape_) cairo_region_destroy(window->shape_);
  window->shape_ = drawn;
  gtk_widget_shape_combine_region(window->window_, drawn);
  gtk_widget_input_shape_combine_region(window->window_, drawn);
}

Status GtkWebWindow::focus() {
  if (!focusable_) return make_error("window " + label_ + " does not take the focus");
  activate_window(GTK_WINDOW(window_));
  return {};
}

Status GtkWebWindow::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Result<bool> GtkWebWindow::is_visible() const {
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

Status GtkWebWindow::set_size(Size size) {
  if (fixed_size_) {
    fix_size(size);
    return {};
  }
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(size.width), static_cast<int>(size.height));
  return {};
}

Result<Size> GtkWebWindow::inner_size() const {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return Size{static_cast<double>(width), static_cast<double>(height)};
}

Status GtkWebWindow::set_position(Position position) {
  if (layer_surface_) {
    anchor_layer_surface(position);
    return {};
  }
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(position.x), static_cast<int>(position.y));
  return {};
}

// A layer surface is placed by the compositor, on the output it picks (sway: the focused
// one), as the pointer's monitor cannot be known under Wayland: it is anchored to the top or
// bottom edge, whichever the asked position lies closer to on its monitor, at the distance
// from that edge the position has: from the bottom of the work area (the surface keeps
// clear of panels), or from the top of the whole monitor (it may lie over a top panel).
void GtkWebWindow::anchor_layer_surface(Position position) {
  GtkWindow* window = GTK_WINDOW(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, static_cast<int>(position.x), static_cast<int>(position.y));
  if (!monitor) return;
  GdkRectangle whole, work;
  gdk_monitor_get_geometry(monitor, &whole);
  gdk_monitor_get_workarea(monitor, &work);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  const int top_gap = static_cast<int>(position.y) - whole.y;
  const int bottom_gap = work.y + work.height - (static_cast<int>(position.y) + height);
  const bool at_bottom = bottom_gap < top_gap;
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, !at_bottom);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, at_bottom);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, at_bottom ? 0 : std::max(0, top_gap));
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, at_bottom ? std::max(0, bottom_gap) : 0);
  // Exclusive zone 0 keeps the surface inside the area other surfaces' zones leave free; -1
  // measures from the output's own edge.
  gtk_layer_set_exclusive_zone(window, at_bottom ? 0 : -1);
}

Status GtkWebWindow::set_theme(Theme theme) {
  theme_ = theme;
  // GTK 3 has one dark switch per process; the main window is the only one that asks.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    if (theme == Theme::System) {
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    } else {
      g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::Dark, nullptr);
    }
  }
  paint_theme_background();
  return {};
}

Status GtkWebWindow::set_skip_taskbar(bool skip) {
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
  return {};
}

Result<bool> GtkWebWindow::is_dark() const {
  if (theme_ != Theme::System) return theme_ == Theme::Dark;
  return system_prefers_dark();
}

WindowState GtkWebWindow::state() const {
  GtkWindow* window = GTK_WINDOW(window_);
  WindowState state;
  const gchar* title = gtk_window_get_title(window);
  state.title = title ? title : "";
  const double scale = gtk_widget_get_scale_factor(window_);
  state.scale_factor = scale;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  state.inner_size = state.outer_size = Size{width * scale, height * scale};
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  state.inner_position = state.outer_position = Position{x * scale, y * scale};
  if (GdkWindow* shown = gtk_widget_get_window(window_)) {
    // The origin of the client area, and the frame the window manager drew around it.
    gdk_window_get_origin(shown, &x, &y);
    state.inner_position = Position{x * scale, y * scale};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(shown, &frame);
    state.outer_position = Position{frame.x * scale, frame.y * scale};
    state.outer_size = Size{frame.width * scale, frame.height * scale};
    const GdkWindowState flags = gdk_window_get_state(shown);
    state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  }
  state.visible = gtk_widget_get_visible(window_);
  state.focused = gtk_window_is_active(window);
  state.maximized = gtk_window_is_maximized(window);
  state.decorated = gtk_window_get_decorated(window);
  state.resizable = !fixed_size_ && gtk_window_get_resizable(window);
  state.always_on_top = always_on_top_;
  state.dark = is_dark().value_or(false);
  return state;
}

Status GtkWebWindow::toggle_maximize() {
  GtkWindow* window = GTK_WINDOW(window_);
  if (fixed_size_ || !gtk_window_get_resizable(window))
    return make_error("window " + label_ + " is not resizable");
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  return {};
}

void GtkWebWindow::evaluate_script(std::string script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkWebWindow::notify_theme_changed() {
  paint_theme_background();
  if (callbacks_.theme_changed) callbacks_.theme_changed(label_, is_dark().value_or(false));
}

void GtkWebWindow::paint_theme_background() {
  if (!background_) return;
  const uint32_t rgb = is_dark().value_or(false) ? background_->dark : background_->light;
  const GdkRGBA colour{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &colour);
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (window->callbacks_.close_requested) window->callbacks_.close_requested(window->label_);
  return TRUE;  // never destroyed by the user
}

void GtkWebWindow::on_active_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (gtk_window_is_active(GTK_WINDOW(window->window_)) && window->callbacks_.focused)
    window->callbacks_.focused(window->label_);
}

gboolean GtkWebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (modifiers != GDK_CONTROL_MASK || key != GDK_KEY_q) return FALSE;
  if (window->callbacks_.quit_requested) window->callbacks_.quit_requested(window->label_);
  return TRUE;
}

void GtkWebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->callbacks_.page_message) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const gchar* uri = webkit_web_view_get_uri(window->view_);
  PageMessage message{window->label_, uri ? uri : "", text ? text : ""};
  g_free(text);
  window->callbacks_.page_message(message);
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(request);
  // Pages stay inside the application's own scheme; no new windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_app_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED && window->callbacks_.page_loaded)
    window->callbacks_.page_loaded(window->label_);
}

}  // namespace parlen::platform::shell
