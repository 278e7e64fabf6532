#pragma once
// Argument types of the command table beyond the plain JSON ones: the browser-view rectangle and
// the menu accelerator map, with the readers that give their exact error descriptions.

#include <map>
#include <optional>
#include <string>

#include "host/command_args.h"

namespace rorer_edazuri::commands {

// A browser-view rectangle in logical pixels of the main window.
struct ViewBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> viewport_width;  // "viewportWidth"
};

// Action name to accelerator text, or null for none.
using AcceleratorMap = std::map<std::string, std::optional<std::string>>;

}  // namespace rorer_edazuri::commands

namespace rorer_edazuri::host {

template <>
struct ArgReader<commands::ViewBounds> {
  static base::Result<commands::ViewBounds> read(const base::Json& value);
};
template <>
struct ArgReader<std::vector<commands::ViewBounds>> {
  static base::Result<std::vector<commands::ViewBounds>> read(const base::Json& value);
};
template <>
struct ArgReader<commands::AcceleratorMap> {
  static base::Result<commands::AcceleratorMap> read(const base::Json& value);
};

}  // namespace rorer_edazuri::host
