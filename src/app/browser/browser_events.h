#pragma once
// What happens in a browser tab reaches the front end as the event "vozev-browser", addressed to
// the main webview only: one JSON object whose first key is "kind", second "tabId", then the
// kind's own keys in a fixed order, with absent optional values written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
struct Load {
  std::string tab_id, url;
  bool loading = false;
};
struct Title {
  std::string tab_id, title;
};
struct Url {
  std::string tab_id, url;
};
struct History {
  std::string tab_id;
  bool can_go_back = false, can_go_forward = false;
  std::optional<std::string> icon;
};
struct NewTab {
  std::string tab_id, url;
};
struct Refused {
  std::string tab_id, url;
};
struct External {
  std::string tab_id, url;
};
struct Download {
  std::string tab_id, url, name;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool done = false, success = false;
  std::optional<std::string> download_id;
  std::optional<bool> marked;
  std::optional<std::string> prompt_id;
};
struct DownloadCancelled {
  std::string tab_id, url, prompt_id;
};
struct DownloadPrompt {
  std::string tab_id, url, site, name, id;
  bool save_as = false;
  std::optional<std::uint64_t> size;  // as the server announced it
};
}  // namespace event

using BrowserEvent = std::variant<event::Load, event::Title, event::Url, event::History, event::NewTab,
                                  event::Refused, event::External, event::Download, event::DownloadCancelled,
                                  event::DownloadPrompt>;

// The event as it goes out, keys in their order.
base::OrderedJson browser_event_record(const BrowserEvent& event);
// Sends the event to the main webview. Callers drop what cannot be delivered.
void emit_browser_event(host::AppHandle& app, const BrowserEvent& event);

}  // namespace rorer_edazuri::browser_webview
