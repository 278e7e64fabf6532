#pragma once
// The browser downloads' state: the persisted list once loaded and the downloads waiting for a
// decision. Registered empty at start-up; the download flow fills it in.

#include <map>
#include <string>

#include "base/json.h"
#include "base/sync.h"

namespace rorer_edazuri {

namespace browser_downloads {

struct DownloadsData {
  bool loaded = false;
  std::map<std::string, base::Json> records;
  std::map<std::string, base::Json> pending;
};

}  // namespace browser_downloads

struct BrowserDownloads {
  base::Mutex<browser_downloads::DownloadsData> data;
};

}  // namespace rorer_edazuri
