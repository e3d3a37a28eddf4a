/*
 * Converts between PNG bytes and raw RGBA clipboard images with gdk-pixbuf. Both directions report
 * the same conversion failure and release their GLib objects on each return path. Pixels are 8
 * bits per channel, four channels, with no padding between rows.
 */
#include "platform/linux/clipboard/png_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace parlen::platform::clipboard {

Result<ClipboardImage> decode_png(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return make_error(std::string(kConversionFailure));
  // The close runs only after a successful write and ends the stream, so incomplete data can still
  // fail there.
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  // The loader owns this pixbuf, so it is unreferenced only after the pixels are copied.
  GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    if (!written) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return make_error(std::string(kConversionFailure));
  }
  ClipboardImage image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(size_t(image.width) * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      // Rows may be padded: three RGB pixels fill 9 bytes, but with a stride of 12 the second row
      // starts at 12.
      const guchar* pixel = pixels + size_t(y) * stride + size_t(x) * channels;
      image.rgba.insert(image.rgba.end(),
                        {pixel[0], pixel[1], pixel[2], channels == 4 ? pixel[3] : guchar(255)});
    }
  }
  g_object_unref(loader);
  return image;
}

Result<std::string> encode_png(const ClipboardImage& image) {
  // The pixbuf below takes the buffer's size on trust; a 2 by 3 image must bring exactly 24 bytes.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
    return make_error(std::string(kConversionFailure));
  // The pixels are borrowed, not copied, so `image` must outlive the pixbuf.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = pixbuf && gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  if (!saved) return make_error(std::string(kConversionFailure));
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace parlen::platform::clipboard
