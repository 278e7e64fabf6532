/*
 * Picks an embedded PNG icon by the size written in its file name and decodes it to RGBA pixels.
 * load_window_icon chooses among the sizes from embedded_icon_sizes and passes the image to
 * decode_png_rgba, whose error text it drops for an empty result. rgba_image_of copies the pixels
 * into the host's form.
 */
#include "app/context/window_icon.h"

#include <algorithm>
#include <cstring>

#include "app/context/asset_table.h"
#include "base/text.h"
#include "host/plugin_image.h"

namespace rorer_edazuri::context {

base::Result<WindowIcon> decode_png_rgba(std::string_view png) {
  auto image = host::decode_png(png);
  if (!image) return base::err("The icon image could not be read: " + image.error());
  WindowIcon icon;
  icon.width = image->width;
  icon.height = image->height;
  icon.rgba.assign(image->rgba.begin(), image->rgba.end());
  return icon;
}

host::RgbaImage rgba_image_of(const WindowIcon& icon) {
  return host::RgbaImage{icon.width, icon.height, std::string(icon.rgba.begin(), icon.rgba.end())};
}

std::vector<std::uint32_t> embedded_icon_sizes() {
  std::vector<std::uint32_t> sizes;
  for (const auto& entry : embedded_window_icons().entries()) {
    std::string_view name = entry.path;
    if (!name.starts_with("/icon-") || !name.ends_with(".png")) continue;
    // Prefix and extension take ten characters: "/icon-32.png" has 12, so 2 are read from position
    // 6, giving "32".
    name = name.substr(6, name.size() - 10);
    if (auto size = base::parse_u64(name); size && *size > 0 && *size <= 4096) {
      sizes.push_back(static_cast<std::uint32_t>(*size));
    }
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

std::optional<WindowIcon> load_window_icon(std::uint32_t size) {
  const auto sizes = embedded_icon_sizes();
  if (sizes.empty()) return std::nullopt;
  // The search relies on the ascending order: with 16, 32 and 48, asking for 20 gives 32 and
  // asking for 64 gives 48.
  const auto fit = std::lower_bound(sizes.begin(), sizes.end(), size);
  const std::uint32_t chosen = fit == sizes.end() ? sizes.back() : *fit;
  const auto png = embedded_window_icons().get("/icon-" + std::to_string(chosen) + ".png");
  if (!png) return std::nullopt;
  auto icon = decode_png_rgba(*png);
  if (!icon) return std::nullopt;
  return std::move(*icon);
}

}  // namespace rorer_edazuri::context
