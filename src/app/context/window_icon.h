#pragma once
// The application's window icon. Linux executables carry no icon resources, so the icon images
// (resources/icons/icon-<size>.png) are compiled in as a table of their own and decoded here.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/services.h"

namespace rorer_edazuri::context {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom, straight alpha
};

// The size the window icon is read at: the platform's large-icon size at 100 % scale.
inline constexpr std::uint32_t kLargeIconSize = 32;

// Decodes a PNG image to straight RGBA, whatever its colour type and bit depth.
base::Result<WindowIcon> decode_png_rgba(std::string_view png);

// The embedded icon image closest to `size` (the smallest one at least that large, else the
// largest), decoded; nothing when no image is embedded or it does not decode.
std::optional<WindowIcon> load_window_icon(std::uint32_t size = kLargeIconSize);

// The icon as the desktop services take it.
host::RgbaImage rgba_image_of(const WindowIcon& icon);

// The sizes of the embedded icon images, smallest first (for window managers that take a list).
std::vector<std::uint32_t> embedded_icon_sizes();

}  // namespace rorer_edazuri::context
