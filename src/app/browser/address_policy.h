#pragma once
// Which addresses a browser tab may open. Tabs show public web pages; a loopback page opens only
// in the tab the user granted its origin to; the shell's own local services never open; names and
// addresses of private networks are never reached. These predicates decide it, for the browser
// views and for the browser's proxy alike. They hold no state and cannot fail.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/ip_address.h"
#include "base/result.h"
#include "base/url.h"

namespace rorer_edazuri::browser_webview {

// The answer for a loopback address on one of the shell's own ports.
inline constexpr std::string_view kOwnAddressError = "this address is Vozev's own";
// Loopback ports that are always the shell's: the fixed backend ports, and every port from the
// start of the system's range for automatic ports up.
inline constexpr std::uint16_t kFirstFixedBackendPort = 8888;
inline constexpr std::uint16_t kLastFixedBackendPort = 8908;
inline constexpr std::uint16_t kFirstAutomaticPort = 32768;

// The URL's origin when it is an http or https address on localhost (exactly that name: a
// trailing dot makes another one), 127.0.0.0/8 or ::1; nothing otherwise.
std::optional<base::UrlOrigin> loopback_origin(const base::Url& url);

// Nothing for an address that is not a loopback web address; its loopback origin when the port
// is not the shell's; kOwnAddressError when it is: 32768 and above, 8888 to 8908, or one of
// `own_ports` (the running backend's port).
base::Result<std::optional<base::UrlOrigin>> check_not_own_address(const base::Url& url,
                                                                    std::span<const std::uint16_t> own_ports);

// Whether an address is not a public unicast address. IPv6 addresses follow the IPv6 rules (an
// IPv4-mapped or NAT64 address is judged by its IPv4 address); IPv4 addresses the IPv4 table.
bool is_non_public_ip(const base::IpAddress& address);

// Whether a host is local or not public: a non-public address; a name that is empty, has no dot
// after trailing dots are removed, is or ends in one of the local suffixes (localhost, local,
// internal, lan, home, home.arpa, corp, intranet), or reads as a non-public IP address.
bool is_local_host_name(const base::UrlHost& host);

// True for "about", "data" and "blob" URLs, and for http and https URLs of a public host.
bool opens_without_grant(const base::Url& url);

// True for an http or https URL of a public host, or, when `allow_loopback` is set, a loopback
// web address.
bool is_web_target(const base::Url& url, bool allow_loopback);

// True for "about", "data" and "blob" URLs, and for URLs whose origin is `granted`.
bool allowed_in_granted_tab(const base::Url& url, const base::UrlOrigin& granted);

}  // namespace rorer_edazuri::browser_webview
