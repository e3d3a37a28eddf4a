#pragma once
// One top-level GTK window holding one web view of the shared web context.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/shell/shell.h"

namespace parlen::platform::shell {

class GtkWebWindow : public Window {
 public:
  // Builds the window and starts loading its page; `callbacks` must outlive the window. With a
  // `related` view the page runs in that view's web process instead of a process of its own.
  GtkWebWindow(WebKitWebContext* context, WebKitWebView* related, const WindowOptions& options,
               const ShellCallbacks& callbacks);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status unminimize() override;
  Result<bool> is_visible() const override;
  Status set_size(Size size) override;
  Result<Size> inner_size() const override;
  Status set_position(Position position) override;
  Status set_theme(Theme theme) override;
  Status set_skip_taskbar(bool skip) override;
  Result<bool> is_dark() const override;
  WindowState state() const override;
  Status toggle_maximize() override;
  void evaluate_script(std::string script) override;

  void notify_theme_changed();
  // The page background of the theme in force, until the page paints its own.
  void paint_theme_background();
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_active_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  // A fixed-size window keeps exactly its size: GTK would otherwise size a non-resizable
  // window to its page's natural size, whatever was asked.
  void fix_size(Size size);
  void anchor_layer_surface(Position position);
  // Without a compositor a transparent window's clear pixels show black, so the window takes
  // the shape of what its page draws (bounding and input shape), followed while it is shown:
  // a snapshot of the page when its drawing reaches the outline, then one every
  // kShapeIntervalMs while it goes on changing. A page animating inside its outline (the
  // overlay's dot and level bars while recording) takes no snapshots.
  static constexpr guint kShapeIntervalMs = 100;
  bool needs_shape() const;
  void follow_shape();
  void stop_following_shape();
  void outline_may_have_moved();
  void take_shape_snapshot();
  static gboolean on_view_drawn(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_shape_tick(gpointer self);
  static void on_snapshot(GObject* view, GAsyncResult* result, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  std::string label_;
  bool focusable_;
  bool fixed_size_;
  bool transparent_;
  guint shape_timer_ = 0;
  bool snapshot_pending_ = false;
  bool shape_stale_ = false;  // drawn at the outline since the last snapshot began
  GCancellable* snapshots_ = nullptr;
  cairo_region_t* shape_ = nullptr;
  bool always_on_top_;
  bool layer_surface_ = false;
  const ShellCallbacks& callbacks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Theme theme_ = Theme::System;
  std::optional<WindowOptions::Background> background_;
};

// Whether an address belongs to the application's own pages.
bool is_app_uri(std::string_view uri);

}  // namespace parlen::platform::shell
