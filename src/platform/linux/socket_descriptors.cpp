/*
 * Wraps the Linux socket calls behind a TCP listener and its connections, turning errno values
 * into results a caller can act on. Interrupted calls are retried in the accept, poll and send
 * loops. New and accepted sockets are non-blocking and close on exec, so callers must be ready for
 * calls that have nothing to do yet.
 */
#include "platform/socket_descriptors.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/text.h"

namespace rorer_edazuri::platform {

base::Result<base::UniqueFd> open_tcp_socket(SocketFamily family) {
  int domain = family == SocketFamily::ipv4 ? AF_INET : AF_INET6;
  base::UniqueFd fd(::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return base::err("A network socket could not be made: " + base::errno_text(errno) + ".");
  return fd;
}

AcceptedConnection accept_connection(int listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      AcceptedConnection accepted{AcceptedConnection::Kind::accepted, base::UniqueFd(fd), 0, std::nullopt};
      if (peer.ss_family == AF_INET && peer_size >= sizeof(sockaddr_in)) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        accepted.ipv4_peer = Ipv4Endpoint{ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port)};
      }
      return accepted;
    }
    int error = errno;
    switch (error) {
      case EINTR:
      // A connection that was reset while it waited: the next one may be fine.
      case ECONNABORTED:
        continue;
      case EAGAIN:
        return {AcceptedConnection::Kind::none_pending, {}, error};
      case EMFILE:
      case ENFILE:
        // Told apart from other failures because the connection stays queued and the listener
        // stays readable: accepting again at once fails the same way until a descriptor is freed.
        return {AcceptedConnection::Kind::out_of_descriptors, {}, error};
      default:
        return {AcceptedConnection::Kind::failed, {}, error};
    }
  }
}

bool connection_waiting(int listener) {
  pollfd waiting{listener, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&waiting, 1, 0);
    if (ready >= 0) return ready > 0 && (waiting.revents & POLLIN) != 0;
    if (errno != EINTR) return false;
  }
}

base::Result<base::UniqueFd> duplicate_socket(int socket) {
  // The copy refers to the same open socket, so status flags such as O_NONBLOCK are shared and
  // stop_listening() on either one ends both.
  base::UniqueFd copy(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  if (!copy) return base::err("A listening socket could not be shared: " + base::errno_text(errno) + ".");
  return copy;
}

void stop_listening(int listener) {
  // On a listening socket, shutting down its receiving side ends the listening: the kernel takes
  // the port away and resets the queue, whoever else holds the socket open.
  (void)::shutdown(listener, SHUT_RDWR);
}

std::size_t send_without_waiting(int socket, const char* bytes, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(socket, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A full send buffer and a real error both give 0, so the caller cannot tell them apart from
    // this result.
    if (errno != EINTR) return 0;
  }
}

SpareDescriptor::SpareDescriptor() { take_again(); }

bool SpareDescriptor::take_again() {
  // Does nothing while the spare is still held; otherwise it opens /dev/null just to occupy a
  // descriptor.
  if (!fd_) fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return fd_.valid();
}

}  // namespace rorer_edazuri::platform
