#include "app/browser_net/proxy/public_host.h"

#include "app/browser/address_policy.h"

namespace rorer_edazuri::browser_proxy {

PublicHost parse_public_host(std::string_view host_text) {
  auto host = base::parse_url_host(host_text, /*special=*/true);
  if (!host) return HostRefusal::Invalid;
  if (browser_webview::is_local_host_name(*host)) return HostRefusal::Local;
  return std::move(*host);
}

}  // namespace rorer_edazuri::browser_proxy
