/*
 * Converts between PNG bytes and RGBA pixels through libpng's simplified API, and lets pages
 * create and read images. New images come from raw pixels, PNG bytes or a PNG file; each is
 * checked, wrapped in an ImageResource and added to the resource table, and the page receives the
 * id. The reading commands look the image up again by that id. The table must exist before a
 * command runs, which the plugin's setup step sees to.
 */
#include "host/plugin_image.h"

#include <png.h>

#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "host/app_handle.h"
#include "host/plugin_call.h"

namespace rorer_edazuri::host {

using base::Json;

base::Result<RgbaImage> decode_png(std::string_view png) {
  png_image image;
  // libpng requires a zeroed control structure with the version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return base::err(fmt::format("The image is not a readable PNG: {}.", image.message));
  }
  // Only the header has been read here, so an oversized image is refused before its pixels are
  // allocated. The cast keeps the product in 64 bits: 65536 x 65536 would wrap to 0 in 32. 8192 x
  // 8192 is exactly the limit and passes.
  if (static_cast<std::uint64_t>(image.width) * image.height > kMaxImagePixels) {
    // A successful begin leaves read state behind, which must be released when finish_read is not
    // reached.
    png_image_free(&image);
    return base::err(fmt::format("The image is too large ({} x {} pixels).", image.width, image.height));
  }
  // Set after begin, which fills in the file's own format, and before PNG_IMAGE_SIZE, which
  // depends on it. A 2 x 3 image then needs 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return base::err(fmt::format("The image could not be decoded: {}.", message));
  }
  return out;
}

base::Result<std::string> encode_png(const RgbaImage& image) {
  // libpng reads width x height x 4 bytes from the buffer without knowing its length, so a short
  // buffer would be read past its end.
  if (image.rgba.size() != static_cast<std::uint64_t>(image.width) * image.height * 4) {
    return base::err("The image's bytes do not match its size, so it cannot be written as a PNG.");
  }
  png_image writer;
  std::memset(&writer, 0, sizeof writer);
  writer.version = PNG_IMAGE_VERSION;
  writer.width = image.width;
  writer.height = image.height;
  writer.format = PNG_FORMAT_RGBA;
  // With no memory to write to, libpng only reports the needed size here; the string is then
  // allocated to fit.
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&writer, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    return base::err(fmt::format("The image could not be encoded: {}.", writer.message));
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&writer, png.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return base::err(fmt::format("The image could not be encoded: {}.", writer.message));
  }
  // The second call leaves the number of bytes written in `size`.
  png.resize(size);
  return png;
}

base::Result<RgbaImage> rgba_image(std::uint32_t width, std::uint32_t height, std::string rgba) {
  std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  // Two 32-bit sizes cannot overflow the 64-bit product, and the limit is checked before the
  // multiplication by 4 below. A 2 x 2 image needs 16 bytes.
  if (width == 0 || height == 0 || pixels > kMaxImagePixels) {
    return base::err(fmt::format("An image of {} x {} pixels cannot be made.", width, height));
  }
  if (rgba.size() != pixels * 4) {
    return base::err(fmt::format("An image of {} x {} pixels needs {} RGBA bytes, not {}.", width, height, pixels * 4,
                                 rgba.size()));
  }
  return RgbaImage{width, height, std::move(rgba)};
}

namespace {

// Bytes from a JSON list of numbers 0-255, or the call's raw body when it came as bytes.
std::optional<std::string> take_bytes(PluginCall& call, std::string_view key) {
  // A raw body is taken whole, and `key` plays no part.
  if (const auto* raw = std::get_if<RawBody>(&call.call.payload)) return raw->bytes;
  auto list = take_value(call, key);
  if (!list) return std::nullopt;
  std::string bytes;
  if (list->is_array()) {
    bytes.reserve(list->size());
    for (const auto& item : *list) {
      // Negative numbers, fractions and anything above 255 fail here. The list is replaced by null
      // so that the check below answers both this case and a value that was no list. The break
      // must follow at once, because the loop is walking the list just replaced.
      if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
        bytes.clear();
        list = Json(nullptr);
        break;
      }
      bytes.push_back(static_cast<char>(item.get<std::uint64_t>()));
    }
  }
  if (!list->is_array()) {
    call.call.responder.reject(invalid_args(call.call.name, key, "expected a list of byte values from 0 to 255"));
    return std::nullopt;
  }
  return bytes;
}

void answer_new_image(PluginCall& call, base::Result<RgbaImage> image) {
  if (!image) return (void)call.call.responder.reject(image.error());
  // The table shares ownership of the image, which therefore outlives this call; the page only
  // holds its id.
  call.call.responder.resolve(resource_table(call.app).add(std::make_shared<ImageResource>(std::move(image).value())));
}

std::shared_ptr<ImageResource> take_image(PluginCall& call) { return take_resource<ImageResource>(call, "rid", "image"); }

std::optional<std::uint32_t> take_dimension(PluginCall& call, std::string_view key) {
  // Read as 64 bits first, so 4294967296 is rejected instead of being cut down to 0.
  auto value = take<std::uint64_t>(call, key);
  if (!value) return std::nullopt;
  if (*value > UINT32_MAX) {
    call.call.responder.reject(invalid_args(call.call.name, key, invalid_value(Json(*value), "a 32-bit size")));
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

Plugin make_image_plugin() {
  Plugin plugin;
  plugin.name = "image";
  plugin.setup = ensure_resource_table;
  auto& c = plugin.commands;
  c["new"] = [](PluginCall& call) {
    // Each argument is read only if the one before it succeeded, so a call with several bad
    // arguments is still answered once.
    auto width = take_dimension(call, "width");
    auto height = width ? take_dimension(call, "height") : std::nullopt;
    auto rgba = height ? take_bytes(call, "rgba") : std::nullopt;
    if (rgba) answer_new_image(call, rgba_image(*width, *height, std::move(*rgba)));
  };
  c["from_bytes"] = [](PluginCall& call) {
    if (auto bytes = take_bytes(call, "bytes")) answer_new_image(call, decode_png(*bytes));
  };
  c["from_path"] = [](PluginCall& call) {
    auto path = take<std::string>(call, "path");
    // take() has already answered the error, so the command just returns.
    if (!path) return;
    // Decoding a large file is slow work: off the main thread.
    call.app.spawn_blocking([&app = call.app, responder = call.call.responder, path = *path] {
      auto contents = base::read_file(path);
      if (!contents) return (void)responder.reject(contents.error());
      auto image = decode_png(*contents);
      if (!image) return (void)responder.reject(image.error());
      responder.resolve(resource_table(app).add(std::make_shared<ImageResource>(std::move(image).value())));
    });
  };
  c["rgba"] = [](PluginCall& call) {
    if (auto image = take_image(call)) call.call.responder.resolve_bytes(image->image.rgba);
  };
  c["size"] = [](PluginCall& call) {
    if (auto image = take_image(call)) {
      call.call.responder.resolve(Json{{"width", image->image.width}, {"height", image->image.height}});
    }
  };
  for (const auto& [name, command] : plugin.commands) plugin.manifest.commands.push_back(name);
  plugin.manifest.default_set = plugin.manifest.commands;
  return plugin;
}

}  // namespace rorer_edazuri::host
