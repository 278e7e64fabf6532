#pragma once
// The X11 id of a realised GTK widget's window. Kept apart because Xlib's headers define macros
// (Status, None, Bool) that collide with ordinary names elsewhere.

#include <gtk/gtk.h>

namespace rorer_edazuri::host::gtk {

// 0 when the widget is not realised or the display is not X11.
unsigned long x11_window_id(GtkWidget* widget);

}  // namespace rorer_edazuri::host::gtk
