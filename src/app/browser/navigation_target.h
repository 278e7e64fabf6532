#pragma once
// The check every address a tab is asked to open goes through before a view is created or sent
// there: the shell's own local services never, public web pages always (a tab that goes there
// loses its local grant), a loopback page only on the origin granted to that tab.

#include <cstdint>
#include <span>
#include <string_view>

#include "app/browser/browser_views.h"
#include "base/result.h"
#include "base/url.h"

namespace rorer_edazuri::browser_webview {

inline constexpr std::string_view kNotAUrl = "not a URL";
inline constexpr std::string_view kOnlyPublicAddresses = "only public web addresses open in the browser";
inline constexpr std::string_view kLocalNeedsGrant = "local addresses open only when typed in the address bar";

// The parsed address when the tab may open it; otherwise "not a URL", the own-address error,
// "only public web addresses open in the browser" or "local addresses open only when typed in
// the address bar". A failed check changes nothing.
base::Result<base::Url> check_navigation_target(BrowserViews& views, std::string_view tab_id, std::string_view url_text,
                                                std::span<const std::uint16_t> own_ports);

}  // namespace rorer_edazuri::browser_webview
