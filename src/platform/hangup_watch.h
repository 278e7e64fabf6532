#pragma once
// Tells, without reading a byte, when the other end of a connection has closed or ended its
// sending: a connection that only waits for the shell to act on what it sent can then be let go
// at once, whatever it left unread (a request body, say), instead of holding its place and its
// descriptor until the shell next looks at it. One watch serves many connections; its own
// descriptor turns readable when one of them has hung up, so an event loop waits on it like on
// any socket.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

class HangupWatch {
 public:
  // A watch with no connection in it, close-on-exec.
  static base::Result<HangupWatch> open();

  // Readable while a hang-up waits to be taken.
  int descriptor() const { return fd_.get(); }
  // Watches `socket` for its peer's hang-up, reported with `token`; false when it cannot be.
  bool watch(int socket, std::uint64_t token);
  // Stops watching `socket`. A socket that is closed leaves the watch by itself.
  void forget(int socket);
  // The tokens of the watched sockets whose peers hung up since the last call, each reported once.
  std::vector<std::uint64_t> hung_up();

 private:
  explicit HangupWatch(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace rorer_edazuri::platform
