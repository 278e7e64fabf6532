#include "app/browser/browser_events.h"


namespace rorer_edazuri::browser_webview {

namespace {

base::OrderedJson head(std::string_view kind, const std::string& tab_id) {
  base::OrderedJson record = base::OrderedJson::object();
  record["kind"] = kind;
  record["tabId"] = tab_id;
  return record;
}

// The kinds that carry only the page's address.
base::OrderedJson page_address(std::string_view kind, const std::string& tab_id, const std::string& url) {
  auto record = head(kind, tab_id);
  record["url"] = url;
  return record;
}

template <class T>
base::OrderedJson or_null(const std::optional<T>& value) {
  return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
}

// A download may come from a data: address of megabytes; the event carries its first 8192 bytes
// (cut on a character boundary) instead of putting all of it into every event.
std::string download_url(const std::string& url) {
  if (url.size() <= kMaxReportedUrl) return url;
  std::size_t end = kMaxReportedUrl;
  while (end > 0 && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80) --end;
  return url.substr(0, end);
}

struct Writer {
  base::OrderedJson operator()(const event::Load& e) const {
    auto r = head("load", e.tab_id);
    r["url"] = e.url;
    r["loading"] = e.loading;
    return r;
  }
  base::OrderedJson operator()(const event::Title& e) const {
    auto r = head("title", e.tab_id);
    r["title"] = e.title;
    return r;
  }
  base::OrderedJson operator()(const event::Url& e) const { return page_address("url", e.tab_id, e.url); }
  base::OrderedJson operator()(const event::History& e) const {
    auto r = head("history", e.tab_id);
    r["canGoBack"] = e.can_go_back;
    r["canGoForward"] = e.can_go_forward;
    r["icon"] = or_null(e.icon);
    return r;
  }
  base::OrderedJson operator()(const event::NewTab& e) const { return page_address("newTab", e.tab_id, e.url); }
  base::OrderedJson operator()(const event::Refused& e) const { return page_address("refused", e.tab_id, e.url); }
  base::OrderedJson operator()(const event::External& e) const { return page_address("external", e.tab_id, e.url); }
  base::OrderedJson operator()(const event::Download& e) const {
    auto r = head("download", e.tab_id);
    r["url"] = download_url(e.url);
    r["name"] = e.name;
    r["path"] = or_null(e.path);
    r["size"] = or_null(e.size);
    r["done"] = e.done;
    r["success"] = e.success;
    r["downloadId"] = or_null(e.download_id);
    r["marked"] = or_null(e.marked);
    r["promptId"] = or_null(e.prompt_id);
    return r;
  }
  base::OrderedJson operator()(const event::DownloadCancelled& e) const {
    auto r = head("downloadCancelled", e.tab_id);
    r["url"] = download_url(e.url);
    r["promptId"] = e.prompt_id;
    return r;
  }
  base::OrderedJson operator()(const event::DownloadPrompt& e) const {
    auto r = head("downloadPrompt", e.tab_id);
    r["url"] = download_url(e.url);
    r["site"] = e.site;
    r["name"] = e.name;
    r["id"] = e.id;
    r["saveAs"] = e.save_as;
    r["size"] = or_null(e.size);
    return r;
  }
};

}  // namespace

base::OrderedJson browser_event_record(const BrowserEvent& event) { return std::visit(Writer{}, event); }

void emit_browser_event(host::AppHandle& app, const BrowserEvent& event) {
  app.emit_to_ordered("main", kBrowserEvent, browser_event_record(event));
}

}  // namespace rorer_edazuri::browser_webview
