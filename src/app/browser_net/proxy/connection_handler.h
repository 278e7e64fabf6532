#pragma once
// One browser connection to the local proxy, from its request head to its end: the head read and
// parsed, a CONNECT to port 80 answered at once (and the plain request inside it read as an
// ordinary one), the granted local origin let through, the routes chosen and tried, and then a
// local error answer or the forwarding and relay.

#include <optional>

#include "app/browser_net/proxy/proxy_core.h"
#include "app/browser_net/proxy/proxy_settings.h"
#include "base/url.h"

namespace rorer_edazuri::browser_proxy {

// Returns when the connection is over; the browser connection (and any upstream one) is closed.
// Its name lookups take places in `shares`, those of the listener that accepted it; it reads
// through buffers of `lane`, the lane it runs on. `cut` is the signal of the task it runs in:
// while the connection waits for its upstream, the browser's leaving emits on it.
awaitable<void> handle_connection(ProxyCore& core, LaneResources& lane, ListenerShares& shares, tcp::socket browser,
                                  SystemProxyConfig settings, std::optional<base::UrlOrigin> granted_origin,
                                  asio::cancellation_signal& cut);

}  // namespace rorer_edazuri::browser_proxy
