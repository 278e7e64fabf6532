#pragma once
// The one table of how the browser and its proxy classify an address: each row is a host text and
// a port as a user or a page may give them, and what both must make of it. The browser reads
// "http://<host>:<port>/", the proxy the host text of "CONNECT <host>:<port>".

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace rorer_edazuri::address_table {

enum class Class {
  Own,       // a loopback address on one of the shell's ports: never opened
  Loopback,  // a loopback address: opens only in the tab it is granted to; the proxy calls it local
  Local,     // a local name or a non-public address: never reached
  Public,    // a public host
  Invalid,   // not a host: the browser finds no URL, the proxy no host
};

struct Row {
  std::string_view host;   // as typed
  std::uint16_t port;
  Class expected;
  std::string_view canonical;  // the host as the URL parser writes it; empty for Invalid rows
};

// The ports the table passes as the shell's own (a running backend's port), beside the fixed ones.
inline constexpr std::uint16_t kBackendPort = 6006;
std::span<const std::uint16_t> own_ports();

const std::vector<Row>& rows();

// "Own", "Loopback", ... for messages.
std::string_view name(Class c);

}  // namespace rorer_edazuri::address_table
