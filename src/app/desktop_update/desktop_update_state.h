#pragma once
// The desktop self-update's state: what the feed offered, what is prepared, whether a download
// runs. Registered empty at start-up; the update commands fill it in.

#include <optional>
#include <string>

#include "base/sync.h"

namespace rorer_edazuri {

namespace desktop_updater {

struct DesktopUpdateData {
  std::optional<std::string> available_version;
  std::optional<std::string> prepared_version;
  bool downloading = false;
};

}  // namespace desktop_updater

struct DesktopUpdate {
  base::Mutex<desktop_updater::DesktopUpdateData> data;
};

}  // namespace rorer_edazuri
