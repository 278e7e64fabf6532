/*
 * Turns raw RGBA pixels into a GdkPixbuf, and through that into PNG bytes.
 */
#include "host/gtk/gtk_images.h"

namespace rorer_edazuri::host::gtk {

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  // The rows must be tightly packed: a 2 by 3 image has a stride of 8 and needs exactly 24 bytes.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != stride * image.height) return nullptr;
  // Copies the pixels, so the pixbuf stays valid after the image is gone.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(stride));
  g_bytes_unref(bytes);
  return pixbuf;
}

std::optional<std::string> png_from_rgba(const RgbaImage& image) {
  GdkPixbuf* pixbuf = pixbuf_from_rgba(image);
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  // Built with its length, because PNG data contains zero bytes.
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

}  // namespace rorer_edazuri::host::gtk
