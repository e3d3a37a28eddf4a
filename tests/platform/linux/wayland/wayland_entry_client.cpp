// The application a Wayland test dictates into: one GTK window with a text entry, on the
// Wayland backend. Whenever the entry's text changes it is written to the file named by the
// first argument; "focused" is written to the second when the window has the keyboard.

#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string text_file;
std::string focus_file;

void write_file(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  std::ofstream(partial, std::ios::binary) << text;
  std::rename(partial.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  text_file = argv[1];
  focus_file = argv[2];
  gdk_set_allowed_backends("wayland");
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "dictation target");
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 200);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* edited, gpointer) {
                     write_file(text_file, gtk_entry_get_text(GTK_ENTRY(edited)));
                   }),
                   nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     write_file(focus_file, "focused");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     write_file(focus_file, "unfocused");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  write_file(text_file, "");
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
