/*
 * Finds the site-packages folders of a virtual environment: one fixed place, or one in each
 * "python..." folder when the layout is versioned. A missing folder gives an empty list, not an
 * error.
 */
#include "platform/venv_layout.h"

#include <algorithm>
#include <system_error>

namespace rorer_edazuri::platform {

const VenvLayout& native_venv_layout() { return kPosixVenv; }

std::vector<fs::path> venv_site_packages(const fs::path& root, const VenvLayout& layout) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::path lib = root / layout.lib_dir;
  if (!layout.versioned_site_packages) {
    if (fs::is_directory(lib / "site-packages", ec)) found.push_back(lib / "site-packages");
    return found;
  }
  for (auto it = fs::directory_iterator(lib, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("python", 0) == 0 && fs::is_directory(it->path() / "site-packages", ec)) {
      found.push_back(it->path() / "site-packages");
    }
  }
  // Directory order is unspecified; sorting compares text, so python3.10 comes before python3.9.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace rorer_edazuri::platform
