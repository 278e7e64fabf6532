#include "gui/window_pixels.h"

#include "host/gtk/gtk_window.h"

// Last: X11's macros would rename names in the headers above.
#include <gdk/gdkx.h>

namespace rorer_edazuri::guitest {
namespace {

// The window's pixels as the server holds them, or null. A foreign window reads what is on the
// screen, children and all, not what the toolkit last painted.
GdkPixbuf* read_window(host::gtk::GtkBackend& backend, const std::string& label, PixelRect* area) {
  auto window = backend.window(label);
  if (!window || window->x11_id() == 0) return nullptr;
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window->x11_id());
  if (foreign == nullptr) return nullptr;
  // The suite's GUI tests share one X server without a window manager, where a window another test
  // mapped later lies over this one and would be what the server gives back: raise this one first
  // (the callers look again until the page has repainted what that uncovers).
  gdk_window_raise(foreign);
  gdk_display_sync(gdk_display_get_default());
  if (area->width <= 0 || area->height <= 0) {
    area->width = gdk_window_get_width(foreign);
    area->height = gdk_window_get_height(foreign);
  }
  GdkPixbuf* read = gdk_pixbuf_get_from_window(foreign, area->x, area->y, area->width, area->height);
  g_object_unref(foreign);
  return read;
}

}  // namespace

int pixels_of_colour(host::gtk::GtkBackend& backend, const std::string& label, PixelRect area, int r, int g, int b) {
  GdkPixbuf* read = read_window(backend, label, &area);
  if (read == nullptr) return -1;
  const guchar* pixels = gdk_pixbuf_get_pixels(read);
  const int stride = gdk_pixbuf_get_rowstride(read);
  const int channels = gdk_pixbuf_get_n_channels(read);
  int count = 0;
  for (int row = 0; row < area.height; ++row) {
    for (int column = 0; column < area.width; ++column) {
      const guchar* p = pixels + row * stride + column * channels;
      if (p[0] == r && p[1] == g && p[2] == b) ++count;
    }
  }
  g_object_unref(read);
  return count;
}

bool save_window_png(host::gtk::GtkBackend& backend, const std::string& label, const std::filesystem::path& file) {
  PixelRect whole;
  GdkPixbuf* read = read_window(backend, label, &whole);
  if (read == nullptr) return false;
  const bool saved = gdk_pixbuf_save(read, file.c_str(), "png", nullptr, nullptr) == TRUE;
  g_object_unref(read);
  return saved;
}

}  // namespace rorer_edazuri::guitest
