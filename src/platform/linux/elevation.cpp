/*
 * Supplies the Linux long-paths answer: two null members and a fixed explanation, with no system
 * call made.
 */
#include "platform/elevation.h"

namespace rorer_edazuri::platform {

LongPathsSwitch long_paths_switch() {
  return LongPathsSwitch{nullptr, nullptr,
                         "Linux has no long-paths switch: a path's length is limited by its file system alone, so "
                         "nothing was changed"};
}

}  // namespace rorer_edazuri::platform
