/*
 * Decides whether a tab may open an address: it parses the text, refuses the shell's own
 * addresses, then takes a public or a loopback branch.
 */
#include "app/browser/navigation_target.h"

#include <string>

#include "app/browser/address_policy.h"

namespace rorer_edazuri::browser_webview {

base::Result<base::Url> check_navigation_target(BrowserViews& views, std::string_view tab_id, std::string_view url_text,
                                                std::span<const std::uint16_t> own_ports) {
  auto url = base::Url::parse(url_text);
  if (!url) return base::err(std::string(kNotAUrl));
  auto loopback = check_not_own_address(*url, own_ports);
  // Past this line an empty value means the address is not loopback; a filled one is the origin
  // compared with the tab's grant.
  if (!loopback) return std::move(loopback).take_error();
  const std::string tab(tab_id);
  if (!*loopback) {
    const bool web = url->scheme() == "http" || url->scheme() == "https";
    if (!web || !opens_without_grant(*url)) return base::err(std::string(kOnlyPublicAddresses));
    views.forget_grant(tab);  // a tab that goes to a public page loses its local grant
    return std::move(url).value();
  }
  auto grant = views.granted_origin(tab);
  // The null test comes first, so a missing grant is never dereferenced.
  if (!grant || !(*grant == **loopback)) {
    return base::err(std::string(kLocalNeedsGrant));
  }
  return std::move(url).value();
}

}  // namespace rorer_edazuri::browser_webview
