/*
 * Reduces a download's source to a bare web address, has the platform layer write that address on
 * the file as its origin, and builds the browser event for a download that produced no file.
 */
#include "app/browser_net/downloads/download_marks.h"

#include "app/browser/browser_events.h"
#include "platform/file_origin.h"

namespace rorer_edazuri::browser_webview {

std::optional<std::string> origin_for_mark(const base::Url& source) {
  if (source.scheme() != "http" && source.scheme() != "https") return std::nullopt;
  // Built up from the wanted parts, so a token in a query string never gets into the file's mark.
  return source.scheme() + "://" + source.host_with_port() + source.pathname();
}

bool mark_downloaded_file(const std::filesystem::path& path, const base::Url& source) {
  auto origin = origin_for_mark(source);
  if (!origin) return false;
  return platform::set_file_origin_url(path, *origin).ok();
}

void emit_download_finished(host::AppHandle& app, const std::string& tab_id, const std::string& url,
                            const std::string& name, const std::optional<std::string>& prompt_id) {
  event::Download failed;
  failed.tab_id = tab_id;
  failed.url = url;
  failed.name = name;
  failed.done = true;
  failed.success = false;
  failed.prompt_id = prompt_id;
  emit_browser_event(app, failed);
}

}  // namespace rorer_edazuri::browser_webview
