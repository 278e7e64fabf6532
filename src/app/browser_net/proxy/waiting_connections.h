#pragma once
// The connections of one lane that wait on the proxy: their request is read, and no answer has
// begun (a name lookup, the automatic configuration, reaching the upstream). A browser that gives
// up on a request closes its connection; such a connection is cut at once, with its place in any
// line and its descriptor, instead of waiting on for an answer nobody would read. Bytes the
// browser sent after its head (a request body) are left unread meanwhile: only its hang-up counts.
//
// Touched on its lane's thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "app/browser_net/proxy/proxy_asio.h"
#include "platform/hangup_watch.h"

namespace rorer_edazuri::browser_proxy {

class WaitingConnections : public std::enable_shared_from_this<WaitingConnections> {
 public:
  // Where the system gives no watch, connections are not watched: each waits to its own limits.
  static std::shared_ptr<WaitingConnections> start(asio::io_context& lane);
  ~WaitingConnections();
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  // While it lives, the hang-up of `browser`'s other end emits a terminal cancellation on `cut`,
  // the signal of the connection's task: the task ends wherever it waits, as when its tab closes.
  class Watch {
   public:
    Watch(WaitingConnections& owner, tcp::socket& browser, asio::cancellation_signal& cut);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    std::shared_ptr<WaitingConnections> owner_;  // past the proxy's own end, while a task holds it
    int socket_;
    std::uint64_t token_ = 0;  // 0: not watched
  };

 private:
  WaitingConnections(asio::io_context& lane, std::optional<platform::HangupWatch> watch);
  void wait_for_hangups();

  std::optional<platform::HangupWatch> watch_;
  asio::posix::stream_descriptor reported_;  // the watch's descriptor, waited on by the lane
  std::unordered_map<std::uint64_t, asio::cancellation_signal*> waiting_;
  std::uint64_t last_token_ = 0;
  bool listening_ = false;
};

}  // namespace rorer_edazuri::browser_proxy
