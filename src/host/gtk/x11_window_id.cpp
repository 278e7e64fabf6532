/*
 * Gives a widget's X11 window id, or 0 for a null or unrealized widget or another display backend.
 */
#include "host/gtk/x11_window_id.h"

#include <gdk/gdkx.h>

namespace rorer_edazuri::host::gtk {

unsigned long x11_window_id(GtkWidget* widget) {
  GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!window || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_window_get_xid(window);
}

}  // namespace rorer_edazuri::host::gtk
