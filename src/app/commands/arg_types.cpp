/*
 * Turns JSON command arguments into rectangles, rectangle lists and accelerator maps, each reader
 * stopping at the first bad value and returning its error instead of a partial result.
 */
#include "app/commands/arg_types.h"

#include <fmt/format.h>

namespace rorer_edazuri::host {

base::Result<commands::ViewBounds> ArgReader<commands::ViewBounds>::read(const base::Json& value) {
  if (!value.is_object()) return base::err(invalid_type(value, "struct ViewBounds"));
  commands::ViewBounds bounds;
  const std::pair<const char*, double*> fields[] = {
      {"x", &bounds.x}, {"y", &bounds.y}, {"width", &bounds.width}, {"height", &bounds.height}};
  // Checked in the array's order, so {"y": 1} reports `x` as missing although width and height are
  // absent too.
  for (const auto& [key, slot] : fields) {
    auto it = value.find(key);
    if (it == value.end()) return base::err(fmt::format("missing field `{}`", key));
    auto number = ArgReader<double>::read(*it);
    if (!number) return std::move(number).take_error();
    *slot = *number;
  }
  // Absent and null both leave the width unset; another value must pass the number reader or the
  // whole rectangle is refused.
  if (auto it = value.find("viewportWidth"); it != value.end() && !it->is_null()) {
    auto number = ArgReader<double>::read(*it);
    if (!number) return std::move(number).take_error();
    bounds.viewport_width = *number;
  }
  return bounds;
}

base::Result<std::vector<commands::ViewBounds>> ArgReader<std::vector<commands::ViewBounds>>::read(
    const base::Json& value) {
  if (!value.is_array()) return base::err(invalid_type(value, "a sequence"));
  std::vector<commands::ViewBounds> list;
  for (const auto& item : value) {
    // An element's error goes out without its index; an empty array gives an empty list.
    auto bounds = ArgReader<commands::ViewBounds>::read(item);
    if (!bounds) return std::move(bounds).take_error();
    list.push_back(*bounds);
  }
  return list;
}

base::Result<commands::AcceleratorMap> ArgReader<commands::AcceleratorMap>::read(const base::Json& value) {
  if (!value.is_object()) return base::err(invalid_type(value, "a map"));
  commands::AcceleratorMap map;
  for (const auto& [key, accelerator] : value.items()) {
    if (accelerator.is_null()) {
      // The key stays in the map without text, so null remains distinct from a key not sent.
      map[key] = std::nullopt;
    } else if (accelerator.is_string()) {
      map[key] = accelerator.get<std::string>();
    } else {
      return base::err(invalid_type(accelerator, "a string"));
    }
  }
  return map;
}

}  // namespace rorer_edazuri::host
