#pragma once
// A file the front end hands over, saved like a download: into the download folder under a free
// name (or where the user picks in a save dialog), marked with the page's web address when it
// sent a usable one, and remembered in the download list. The caller gets the answer directly;
// no browser event is sent.

#include <optional>
#include <string>
#include <string_view>

#include "app/browser_net/downloads/browser_downloads_state.h"
#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_downloads {

struct PageFile {
  std::string requested_name;  // as the front end named it
  std::string bytes;
  bool ask = false;
  std::optional<std::string> source;  // the page's address as sent
};

// The page's address when it is one to mark the file with: visible ASCII (or tab), an absolute
// http or https URL. Anything else is no source, never an error.
std::optional<base::Url> usable_source(const std::optional<std::string>& header);

// {id, name, marked}, or nothing when the user cancelled the dialog.
base::Result<std::optional<base::OrderedJson>> save_page_file(host::AppHandle& app, BrowserDownloads& state,
                                                              const PageFile& file);

}  // namespace rorer_edazuri::browser_downloads
