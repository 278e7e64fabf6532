#pragma once
// Images for pages ("plugin:image|<command>"): made from RGBA bytes, from PNG bytes or a PNG file,
// kept in the resource table and read back as RGBA and size. Trays and menus take them by id.
//
//   new        {rgba: number[] | bytes body, width, height} -> rid
//   from_bytes {bytes: number[]} or a bytes body           -> rid
//   from_path  {path}                                      -> rid
//   rgba       {rid} -> the RGBA bytes;  size {rid} -> {width, height}

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "host/plugin.h"
#include "host/resources.h"
#include "host/services.h"

namespace rorer_edazuri::host {

// Anything larger is refused before decoding: 16384 x 16384 is already a gigabyte of RGBA.
inline constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

class ImageResource final : public Resource {
 public:
  explicit ImageResource(RgbaImage image) : image(std::move(image)) {}
  std::string kind() const override { return "image"; }
  const RgbaImage image;
};

// Decodes a PNG of any colour type and bit depth to straight RGBA.
base::Result<RgbaImage> decode_png(std::string_view png);
// Encodes straight RGBA as a PNG file's bytes.
base::Result<std::string> encode_png(const RgbaImage& image);
base::Result<RgbaImage> rgba_image(std::uint32_t width, std::uint32_t height, std::string rgba);

Plugin make_image_plugin();

}  // namespace rorer_edazuri::host
