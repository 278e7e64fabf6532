#pragma once
// What happens in a browser tab reaches the front end as the event "vozev-browser", addressed to
// the main webview only: one JSON object whose first key is "kind", second "tabId", then the
// kind's own keys in a fixed order, with absent optional values written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/json.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_webview {

inline constexpr std::string_view kBrowserEvent = "vozev-browser";
// Longest address a tab reports; longer ones raise no event at all.
inline constexpr std::size_t kMaxReportedUrl = 8192;
// Longest title reported, in characters.
inline constexpr std::size_t kMaxTitleChars = 1024;

namespace event {

// One key of an event after "kind" and "tabId", and the member it is written from; absent
// optional values are written as null. An address that may be a data: URL of megabytes is cut.
template <class Event, class Member>
struct Key {
  const char* name;
  Member Event::*member;
  bool cut_address = false;
};
template <class Event, class Member>
constexpr Key<Event, Member> key(const char* name, Member Event::*member) {
  return {name, member};
}
template <class Event>
constexpr Key<Event, std::string> cut_url(std::string Event::*member) {
  return {"url", member, true};
}

// Each kind names itself and lists its keys in their order; the front end's type of the event is
// written from the same lists.
struct Load {
  std::string tab_id, url;
  bool loading = false;
  static constexpr std::string_view kKind = "load";
  static constexpr auto keys() { return std::tuple{key("url", &Load::url), key("loading", &Load::loading)}; }
};
struct Title {
  std::string tab_id, title;
  static constexpr std::string_view kKind = "title";
  static constexpr auto keys() { return std::tuple{key("title", &Title::title)}; }
};
struct Url {
  std::string tab_id, url;
  static constexpr std::string_view kKind = "url";
  static constexpr auto keys() { return std::tuple{key("url", &Url::url)}; }
};
struct History {
  std::string tab_id;
  bool can_go_back = false, can_go_forward = false;
  std::optional<std::string> icon;
  static constexpr std::string_view kKind = "history";
  static constexpr auto keys() {
    return std::tuple{key("canGoBack", &History::can_go_back), key("canGoForward", &History::can_go_forward),
                      key("icon", &History::icon)};
  }
};
struct NewTab {
  std::string tab_id, url;
  static constexpr std::string_view kKind = "newTab";
  static constexpr auto keys() { return std::tuple{key("url", &NewTab::url)}; }
};
// A page's requests for new tabs that were refused because its user had not asked for them: all
// but the first of one click or key press, or made with none. `count` is all of them so far.
struct NewTabsRefused {
  std::string tab_id;
  std::uint64_t count = 0;
  static constexpr std::string_view kKind = "newTabsRefused";
  static constexpr auto keys() { return std::tuple{key("count", &NewTabsRefused::count)}; }
};
// The tab asked for `url` `seconds` ago and the site has not answered yet; the tab still waits.
struct Unanswered {
  std::string tab_id, url;
  std::uint64_t seconds = 0;
  static constexpr std::string_view kKind = "unanswered";
  static constexpr auto keys() { return std::tuple{cut_url(&Unanswered::url), key("seconds", &Unanswered::seconds)}; }
};
struct Refused {
  std::string tab_id, url;
  static constexpr std::string_view kKind = "refused";
  static constexpr auto keys() { return std::tuple{key("url", &Refused::url)}; }
};
struct External {
  std::string tab_id, url;
  static constexpr std::string_view kKind = "external";
  static constexpr auto keys() { return std::tuple{key("url", &External::url)}; }
};
struct Download {
  std::string tab_id, url, name;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool done = false, success = false;
  std::optional<std::string> download_id;
  std::optional<bool> marked;
  std::optional<std::string> prompt_id;
  static constexpr std::string_view kKind = "download";
  static constexpr auto keys() {
    return std::tuple{cut_url(&Download::url),           key("name", &Download::name),
                      key("path", &Download::path),       key("size", &Download::size),
                      key("done", &Download::done),       key("success", &Download::success),
                      key("downloadId", &Download::download_id), key("marked", &Download::marked),
                      key("promptId", &Download::prompt_id)};
  }
};
struct DownloadCancelled {
  std::string tab_id, url, prompt_id;
  static constexpr std::string_view kKind = "downloadCancelled";
  static constexpr auto keys() {
    return std::tuple{cut_url(&DownloadCancelled::url), key("promptId", &DownloadCancelled::prompt_id)};
  }
};
struct DownloadPrompt {
  std::string tab_id, url, site, name, id;
  bool save_as = false;
  std::optional<std::uint64_t> size;  // as the server announced it
  static constexpr std::string_view kKind = "downloadPrompt";
  static constexpr auto keys() {
    return std::tuple{cut_url(&DownloadPrompt::url),       key("site", &DownloadPrompt::site),
                      key("name", &DownloadPrompt::name),   key("id", &DownloadPrompt::id),
                      key("saveAs", &DownloadPrompt::save_as), key("size", &DownloadPrompt::size)};
  }
};
}  // namespace event

using BrowserEvent = std::variant<event::Load, event::Title, event::Url, event::History, event::NewTab,
                                  event::Refused, event::External, event::Download, event::DownloadCancelled,
                                  event::DownloadPrompt, event::NewTabsRefused, event::Unanswered>;

// The event as it goes out, keys in their order.
base::OrderedJson browser_event_record(const BrowserEvent& event);
// Sends the event to the main webview. Callers drop what cannot be delivered.
void emit_browser_event(host::AppHandle& app, const BrowserEvent& event);

// The front end's type of the event, a TypeScript union tagged by "kind":
//   export type BrowserEvent = | { kind: "load"; tabId: string; url: string; loading: boolean } | …;
std::string front_end_event_type();

}  // namespace rorer_edazuri::browser_webview
