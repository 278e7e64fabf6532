#pragma once
// TCP sockets that are close-on-exec from the moment they exist. Any thread may start a program
// at any time (WebKit starts its web and network processes whenever a tab needs one, and lets
// them inherit every descriptor that is not close-on-exec), so a socket made first and marked
// afterwards could already sit in such a process: a listener there keeps accepting connections
// nobody serves, a connection there stays open after its tab is gone.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

enum class SocketFamily { ipv4, ipv6 };

struct Ipv4Endpoint {
  std::uint32_t address = 0;  // host order
  std::uint16_t port = 0;
};

// A non-blocking TCP socket, close-on-exec from its creation.
base::Result<base::UniqueFd> open_tcp_socket(SocketFamily family);

// One connection taken off a non-blocking listener: the connection (non-blocking, close-on-exec
// from its creation), or why there is none.
struct AcceptedConnection {
  enum class Kind {
    accepted,
    none_pending,        // no connection is waiting
    out_of_descriptors,  // the process or the system has no descriptor free
    failed,              // any other error; `error` holds its number
  };
  Kind kind = Kind::failed;
  base::UniqueFd connection;
  int error = 0;
  // Where an accepted connection came from, when it came over IPv4 (address in host order): the
  // kernel tells it with the connection, which spares asking the socket for it afterwards.
  std::optional<Ipv4Endpoint> ipv4_peer;
};
AcceptedConnection accept_connection(int listener);

// Whether a connection waits on a listener to be accepted. Asking takes no descriptor, so it can
// be asked while the table is full (accepting then fails whether a connection waits or not).
bool connection_waiting(int listener);

// Another descriptor for the same socket, close-on-exec from its creation. Each thread that
// waits on a listener holds one of its own, and the listener closes with the last of them.
base::Result<base::UniqueFd> duplicate_socket(int socket);

// Stops a listening socket itself, not only this descriptor of it: from here on a connection to
// its port is refused, and those waiting to be accepted are reset, even while another process
// still holds a copy of the descriptor (a program starting between its fork and its exec, or
// one whose exec has not let go of what it closed yet). The descriptor still has to be closed.
void stop_listening(int listener);

// Writes what fits of `bytes` at once to a non-blocking socket, without waiting and without a
// signal for a closed peer. The number of bytes taken; 0 when none could be.
std::size_t send_without_waiting(int socket, const char* bytes, std::size_t size);

// A descriptor held for the moment every other is in use: giving it back lets one more
// connection be accepted and answered instead of left waiting (see the proxy's listeners).
class SpareDescriptor {
 public:
  // Holds /dev/null open, close-on-exec.
  SpareDescriptor();
  bool held() const { return fd_.valid(); }
  void release() { fd_.reset(); }
  // Takes a descriptor again; false when none is free yet.
  bool take_again();

 private:
  base::UniqueFd fd_;
};

}  // namespace rorer_edazuri::platform
