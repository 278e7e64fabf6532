#pragma once
// Upstream proxies scripted byte for byte, for the tests that must see exactly what the browser
// proxy sends them and answer exactly as a test needs.

#include <string>
#include <vector>

#include "browser_net/proxy/proxy_fixture.h"

namespace rorer_edazuri::testkit {

// The target of a SOCKS5 CONNECT request read from `connection` ("host:port"; IPv6 in brackets).
std::string read_socks5_target(ScriptedPeer::Connection& connection);

// An HTTP proxy that records each request head, answers a CONNECT with 200 and closes, and
// answers a plain request with a 200 whose body is "via-proxy".
ScriptedPeer::Script recording_http_proxy();
// A SOCKS5 proxy without authentication that grants every CONNECT, then answers like the HTTP
// proxy above: a plain request gets a 200 whose body is "via-socks".
ScriptedPeer::Script recording_socks5_proxy(std::vector<std::string>* targets);

}  // namespace rorer_edazuri::testkit
