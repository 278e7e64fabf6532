/*
 * Plays the proxy's side of HTTP and SOCKS5 exchanges without ever connecting to the target. The
 * bodies "via-proxy" and "via-socks" tell a test which proxy answered. The SOCKS5 script reads the
 * greeting, then has read_socks5_target take the request, and stores that target before granting
 * it, so it is recorded by the time the client sees the grant.
 */
#include "browser_net/proxy/scripted_upstreams.h"

#include <fmt/format.h>

#include <mutex>

#include "base/ip_address.h"

namespace rorer_edazuri::testkit {

// The greeting must already be consumed. An incomplete head or an unknown address type gives an
// empty string.
std::string read_socks5_target(ScriptedPeer::Connection& connection) {
  std::string head = connection.read_exact(4);
  if (head.size() < 4) return {};
  std::string host;
  switch (head[3]) {
    case 0x01: {
      auto bytes = connection.read_exact(4);
      host = fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(bytes[0]), static_cast<unsigned char>(bytes[1]),
                         static_cast<unsigned char>(bytes[2]), static_cast<unsigned char>(bytes[3]));
      break;
    }
    case 0x03: {
      auto length = connection.read_exact(1);
      host = connection.read_exact(static_cast<unsigned char>(length[0]));
      break;
    }
    case 0x04: {
      auto bytes = connection.read_exact(16);
      base::IpAddress::Ipv6Groups groups{};
      for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                               static_cast<unsigned char>(bytes[2 * i + 1]));
      }
      host = "[" + base::IpAddress::v6(groups).to_string() + "]";
      break;
    }
    default:
      return {};
  }
  auto port = connection.read_exact(2);
  // The port comes high byte first: 1 and 187 give 256 + 187 = 443. The casts keep bytes above 127
  // from turning negative.
  return fmt::format("{}:{}", host, (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]));
}

ScriptedPeer::Script recording_http_proxy() {
  return [](ScriptedPeer::Connection& connection) {
    std::string head = connection.read_head();
    if (head.starts_with("CONNECT ")) {
      connection.write("HTTP/1.1 200 Connection Established\r\n\r\n");
    } else {
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia-proxy");
    }
  };
}

ScriptedPeer::Script recording_socks5_proxy(std::vector<std::string>* targets) {
  // Shared by all copies of the returned script, so that connections served at the same time
  // append to targets one by one.
  auto mutex = std::make_shared<std::mutex>();
  return [targets, mutex](ScriptedPeer::Connection& connection) {
    std::string greeting = connection.read_exact(2);
    if (greeting.size() < 2) return;
    connection.read_exact(static_cast<unsigned char>(greeting[1]));
    // The explicit length keeps the zero byte, at which a plain literal would end.
    connection.write(std::string("\x05\x00", 2));
    std::string target = read_socks5_target(connection);
    {
      std::lock_guard<std::mutex> lock(*mutex);
      targets->push_back(target);
    }
    connection.write(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    std::string head = connection.read_head();
    // A client that closes the tunnel without sending a request leaves the head empty and gets no
    // answer.
    if (!head.empty()) connection.write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia-socks");
  };
}

}  // namespace rorer_edazuri::testkit
