#pragma once
// What the X server shows of a window: the tests read pixels back from the server rather than
// trusting the toolkit's idea of what is drawn, since a child webview placed wrongly, parked or
// covered is only visible there.

#include <filesystem>
#include <string>

#include "host/gtk/gtk_backend.h"

namespace rorer_edazuri::guitest {

// A rectangle of a window in its own pixels (the tests run at scale 1).
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Counts the pixels of `area` of the window `label` (an empty area: the whole window) that have
// exactly the colour (r, g, b); -1 when the window or its pixels cannot be read.
int pixels_of_colour(host::gtk::GtkBackend& backend, const std::string& label, PixelRect area, int r, int g, int b);

// Writes the window `label` as the X server shows it to a PNG file; false when it cannot.
bool save_window_png(host::gtk::GtkBackend& backend, const std::string& label, const std::filesystem::path& file);

}  // namespace rorer_edazuri::guitest
