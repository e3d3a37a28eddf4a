// A screenshot of a headless KWin's output through KWin's own screenshot interface
// (org.kde.KWin.ScreenShot2 on the session bus), written as a PNG to the file named by the
// first argument. KWin answers only programs whose desktop entry names that interface
// (X-KDE-DBUS-Restricted-Interfaces) and which run as its own user.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 3;
  }
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return 4;
  // KWin writes the pixels before it answers: they are read meanwhile, or the pipe fills.
  std::vector<guchar> pixels;
  std::thread reader([&] {
    guchar buffer[1 << 16];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
      pixels.insert(pixels.end(), buffer, buffer + got);
  });
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&pipe_ends[1], 1);  // takes the write end
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureActiveScreen",
      g_variant_new("(a{sv}h)", &options, 0), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, fds,
      nullptr, nullptr, &error);
  g_object_unref(fds);  // closes our copy of the write end, so the reader sees its end
  reader.join();
  if (!reply) {
    std::fprintf(stderr, "no screenshot: %s\n", error->message);
    return 5;
  }
  GVariant* results = g_variant_get_child_value(reply, 0);
  guint width = 0, height = 0, stride = 0, format = 0;
  g_variant_lookup(results, "width", "u", &width);
  g_variant_lookup(results, "height", "u", &height);
  g_variant_lookup(results, "stride", "u", &stride);
  g_variant_lookup(results, "format", "u", &format);
  // QImage's 32-bit formats (RGB32, ARGB32, premultiplied ARGB32), B G R A in memory.
  if (width == 0 || height == 0 || stride < width * 4 || pixels.size() < size_t(stride) * height ||
      format < 4 || format > 6) {
    std::fprintf(stderr, "unexpected image: %ux%u, stride %u, format %u, %zu bytes\n", width, height, stride,
                 format, pixels.size());
    return 6;
  }
  for (guint y = 0; y < height; ++y)
    for (guint x = 0; x < width; ++x) {
      guchar* p = pixels.data() + size_t(y) * stride + x * 4;
      std::swap(p[0], p[2]);
      p[3] = 255;
    }
  GdkPixbuf* image = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(width),
                                              int(height), int(stride), nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(image, argv[1], "png", &error, nullptr);
  g_object_unref(image);
  g_variant_unref(results);
  g_variant_unref(reply);
  g_object_unref(bus);
  return saved ? 0 : 7;
}
