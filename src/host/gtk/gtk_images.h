#pragma once
// Pictures of ours (straight RGBA) as the toolkit takes them.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <optional>
#include <string>

#include "host/services.h"

namespace rorer_edazuri::host::gtk {

// A new pixbuf holding a copy of the pixels (the caller unrefs it); null when the image is empty
// or its byte count does not match its size.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

// The image encoded as PNG; nothing when it cannot be encoded.
std::optional<std::string> png_from_rgba(const RgbaImage& image);

}  // namespace rorer_edazuri::host::gtk
