#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: every connection gets the answer that the
// handler returns for the request's first line and headers. Runs on its own thread until dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace rorer_edazuri::testkit {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;  // the raw request head, up to the blank line
  std::string body;
};

class LoopbackServer {
 public:
  // The handler returns the whole raw answer (status line, headers, body).
  using Handler = std::function<std::string(const SeenRequest&)>;

  // On a port the system chooses.
  explicit LoopbackServer(Handler handler);
  // On a free port of [first, last] (the browser opens loopback pages only below 32768).
  struct PortRange {
    std::uint16_t first = 0, last = 0;
    // Listens on every address of the machine, not on 127.0.0.1 alone (in a network namespace of
    // the caller's own, where a public test address is put on the loopback device).
    bool every_address = false;
  };
  LoopbackServer(Handler handler, PortRange range);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Connections accepted so far; counted on accept, so it is current once a client has its answer.
  int connections_accepted() const { return accepted_.load(); }

  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extra_headers = "");

 private:
  void serve();
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Ports a browser tab may open a loopback page on: above the backend's fixed ports and below the
// ports the system hands out by itself, which the browser keeps for the shell's own services.
inline constexpr LoopbackServer::PortRange kBrowserPagePorts{20000, 32767};

// Whether something on this machine accepts a connection at "127.0.0.1:<port>" now.
bool accepts_connections(const std::string& address);

}  // namespace rorer_edazuri::testkit
