#pragma once
// The browser proxy under test, on real loopback sockets, with the policy left on and nothing
// leaving the machine: test names resolve (through the resolver seam) to public-looking
// addresses, and the dialer turns only the addresses a test routes into loopback ones and
// refuses all others, remembering every address it was asked for.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/browser_net/proxy/browser_proxy.h"
#include "app/browser_net/proxy/proxy_options.h"
#include "base/thread.h"

namespace rorer_edazuri::testkit {

// A connected TCP client of a loopback port with small, bounded reads and writes.
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads until `marker` has arrived (answering everything read so far), the peer closes, or the
  // limit passes.
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything until the peer closes (or the limit passes; then `closed()` is false).
  std::string read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool closed() const { return closed_; }
  void shut_down_sending();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

// A loopback peer that runs `script` for every connection it accepts, each on its own thread,
// and keeps every byte it received.
class ScriptedPeer {
 public:
  class Connection {
   public:
    explicit Connection(int fd, ScriptedPeer& peer) : fd_(fd), peer_(peer) {}
    // Exactly `n` bytes, or what came before the peer closed.
    std::string read_exact(std::size_t n);
    // Up to and including the first CR LF CR LF.
    std::string read_head();
    std::string read_to_end();
    void write(std::string_view bytes);
    void shut_down_sending();
    int fd() const { return fd_; }

   private:
    std::string take(std::size_t n);
    int fd_;
    ScriptedPeer& peer_;
    std::string buffered_;
  };
  using Script = std::function<void(Connection&)>;

  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  std::uint16_t port() const { return port_; }
  std::string received() const;
  int connections() const;

 private:
  friend class Connection;
  void record(std::string_view bytes);
  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::string received_;
  int connections_ = 0;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  bool stopping_ = false;
};

// A blocking pool for tests: every task on a thread of its own.
void spawn_detached(std::function<void()> task);

class ProxyFixture {
 public:
  // `blocking` is the pool the proxy's lookups borrow threads from.
  explicit ProxyFixture(base::TaskSpawner blocking = spawn_detached);
  // With the proxy's own resolver asking these name servers instead of the resolver seam (whose
  // answers are then not used), and a listener's share of lookups of that size when one is given.
  explicit ProxyFixture(std::vector<std::string> dns_servers, std::optional<std::size_t> lookup_share = std::nullopt);
  ~ProxyFixture();

  // Name answers of the resolver seam; a name with no answer fails to resolve.
  void answer_name(const std::string& name, std::vector<base::IpAddress> addresses);
  // Answers that change: the first lookup gets the first list, the next the second, and so on.
  void answer_name_in_turn(const std::string& name, std::vector<std::vector<base::IpAddress>> answers);
  // Names without an answer fail only after `delay`, holding their lookup's thread meanwhile, as
  // behind a name server that never answers them.
  void fail_unknown_names_after(std::chrono::milliseconds delay);
  // Lookups of names without an answer under way now.
  int unknown_lookups_running() const;
  // What the random probe name resolves to; nothing makes it fail.
  void answer_probe(std::optional<std::vector<base::IpAddress>> addresses);
  int probes() const;
  // Connections to `ip` (any port) go to 127.0.0.1:`port` instead.
  void route(const base::IpAddress& ip, std::uint16_t port);
  // Connections to `ip` go to it as they are.
  void pass_through(const base::IpAddress& ip);
  // Every address the proxy asked the dialer for, in order.
  std::vector<browser_proxy::SocketAddress> dialled() const;
  bool dialled_ip(const base::IpAddress& ip) const;
  void use_settings(browser_proxy::SystemProxyConfig settings);

  // The proxy's lanes: each an event loop on a thread of its own that accepts connections from
  // every listener and serves them.
  static constexpr std::size_t kLanes = 2;
  // Whether every lane sleeps in its wait for events: none is in the middle of a step, such as an
  // accept() that holds a descriptor of the table until it returns.
  bool lanes_asleep() const;

  BrowserProxy& proxy() { return *proxy_; }
  // The port of the listener the public tabs share, started on first use.
  std::uint16_t public_port();
  // Sends `request` to that listener and reads everything until the proxy closes.
  std::string exchange(std::string_view request);

 private:
  ProxyFixture(base::TaskSpawner blocking, std::vector<std::string> dns_servers,
               std::optional<std::size_t> lookup_share = std::nullopt);
  // Shared with lookups that may outlive the fixture on their threads.
  struct Seams;
  std::shared_ptr<Seams> seams_;
  std::unique_ptr<BrowserProxy> proxy_;
};

// The proxy's own answers, byte for byte.
inline const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Connections to `port` that a descriptor of this process still holds. (The kernel keeps a
// connection that was closed in its table for a while, held by nobody; a connection only
// half-closed is still held.)
int held_connections_to(std::uint16_t port);
// Sockets this process holds for asking the kernel's socket table who opened a connection: a
// proxy lane keeps one from the first connection it serves.
std::size_t socket_table_sockets();

// The port of a listener's address text ("127.0.0.1:50123").
std::uint16_t port_of(const std::string& address);
// How many entries a folder of /proc lists ("/proc/self/fd", "/proc/self/task").
std::size_t entries_in(const std::string& folder);

base::IpAddress ip(std::string_view text);

}  // namespace rorer_edazuri::testkit
