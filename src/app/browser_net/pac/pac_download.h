#pragma once
// Downloading a proxy configuration script: from the configured URL, or for automatic detection
// from the server named "wpad". Never through a proxy, never with credentials, at most
// kPacMaxRedirects redirects to plain http(s) URLs, all within kPacFetchLimit, and at most
// kPacScriptMaxBytes.
//
// The configured server is the user's choice and may well be on the local network; where it
// redirects to is the server's choice. A redirect to another server is followed only when that
// server passes the proxy's address policy (a public address, as for any page), and the download
// then connects to the very address that was judged.

#include <optional>
#include <string>
#include <string_view>

#include "app/browser_net/pac/pac_lookups.h"
#include "app/browser_net/proxy/proxy_options.h"
#include "base/result.h"

namespace rorer_edazuri::browser_proxy::pac {

// How a download reaches the network: the proxy's resolver and its dialer.
struct ScriptFetch {
  AsyncLookup lookup;
  Dialer dial;
};

// The configured script URL as an http(s) URL without fragment, with any user name and password
// left out: credentials in it are never sent, the download goes to the same place without them.
std::optional<std::string> configured_script_url(std::string_view text);

// The script at `url` (as configured_script_url gives it).
base::Result<std::string> download_script(const std::string& url, const ScriptFetch& fetch);

// The script of automatic detection: "http://wpad/wpad.dat", from the address the name "wpad"
// resolves to, asked as it is (no search domains, no DHCP).
base::Result<std::string> download_detected_script(const ScriptFetch& fetch);

}  // namespace rorer_edazuri::browser_proxy::pac
