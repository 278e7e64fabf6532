#pragma once
// What a finished download leaves besides its file: the mark that it came from the internet, and
// the report of a download that failed.

#include <filesystem>
#include <optional>
#include <string>

#include "base/url.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_webview {

// The address a downloaded file is marked with: an http or https source without its user name,
// password, query and fragment. Nothing for any other source, which is not marked.
std::optional<std::string> origin_for_mark(const base::Url& source);
// Marks the file with its source's address; true only when the mark was written.
bool mark_downloaded_file(const std::filesystem::path& path, const base::Url& source);
// The "download" event of a download that ended without a kept file.
void emit_download_finished(host::AppHandle& app, const std::string& tab_id, const std::string& url,
                            const std::string& name, const std::optional<std::string>& prompt_id);

}  // namespace rorer_edazuri::browser_webview
