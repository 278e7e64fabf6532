#pragma once
// The tray's Ayatana indicator, with an XEmbed icon of our own for desktops whose panel has an
// XEmbed system tray and no StatusNotifier host. Where no host takes the indicator, the library
// falls back to a GtkStatusIcon that it names only once shown: GTK then makes the icon's window
// anew while the tray still configures the old one, which draws a failed assertion
// (gdk_window_thaw_toplevel_updates) at every start beside such a tray. This indicator's icon is
// never renamed.
//
// The XEmbed icon answers as the tray's own clicks should: a left click activates the indicator's
// secondary activation target, a right click opens its menu.

#include <string>

typedef struct _AppIndicator AppIndicator;

namespace rorer_edazuri::host::gtk {

// A new indicator (one reference, the caller's) of the application status category.
AppIndicator* new_tray_indicator(const std::string& id, const char* icon_name);

}  // namespace rorer_edazuri::host::gtk
