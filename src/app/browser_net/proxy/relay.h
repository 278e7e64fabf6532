#pragma once
// The end of a connected request: the first message (the browser's request reshaped for the
// route, or the tunnel's acceptance), the bytes either side sent early, then bytes passed on both
// ways until both sides have ended: through one 8,192-byte buffer per direction, or, for a
// tunnel, through one kernel pipe per direction, which holds no more in flight than the kernel
// holds in a socket's own buffers.
//
// One request per connection: a plain request's body (by Content-Length or chunked framing) is
// the last browser byte relayed, and the browser side ends when the upstream's answer ends, so a
// second request never reaches the upstream unchecked. An Upgrade request goes on as a raw tunnel
// only once the upstream answered 101.

#include <optional>
#include <string>

#include "app/browser_net/proxy/body_framing.h"
#include "app/browser_net/proxy/descriptor_budget.h"
#include "app/browser_net/proxy/proxy_head.h"
#include "app/browser_net/proxy/proxy_route.h"
#include "app/browser_net/proxy/relay_buffers.h"
#include "app/browser_net/proxy/upstream.h"

namespace rorer_edazuri::browser_proxy {

// The head a plain request is sent upstream with: absolute form to an HTTP proxy (with its
// Proxy-Authorization; naming `target_address` in place of the host where the proxy is to be
// handed that), origin form on every other route, the kept header lines, and "Connection: close"
// (or "Connection: Upgrade").
std::string upstream_request_head(const ProxyRequestHead& head, const ProxyRoute& route,
                                  const std::optional<base::IpAddress>& target_address = std::nullopt);

struct RelayInput {
  ProxyRequestHead head;
  std::string leftover;  // browser bytes read past the head
  bool answered = false; // a CONNECT to port 80 was accepted already
  ProxyRoute route;      // the route that connected
  // Plain requests only: where the request's body ends.
  std::optional<BodyFraming> framing;
};

// Runs to the end and closes both connections. A tunnel's kernel pipes are counted against
// `descriptors`. When the browser ends its side before the upstream has sent a byte, both
// connections close: nobody is left to read an answer. Otherwise nothing limits how long a
// connection stays open, idle or not.
awaitable<void> forward_and_relay(tcp::socket browser, UpstreamConnection upstream, RelayInput input,
                                  DescriptorBudget& descriptors, RelayBuffers& buffers);

}  // namespace rorer_edazuri::browser_proxy
