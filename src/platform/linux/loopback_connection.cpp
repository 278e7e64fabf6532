#include "platform/loopback_connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace rorer_edazuri::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A wait that can be stopped is cut into slices this long, so a stop request is seen quickly.
constexpr std::chrono::milliseconds kStopSlice{20};

NetError os_error(NetFailure kind, int code) { return NetError{kind, std::strerror(code)}; }
// A refusal is kept apart from other connect failures, so a caller can tell that nobody listens on
// the port.
NetError connect_error(int code) {
  return os_error(code == ECONNREFUSED ? NetFailure::refused : NetFailure::connect, code);
}

// The outcome of one wait. Only failed comes with an error number, passed through wait_ready's
// last parameter.
enum class Ready { yes, timed_out, stopped, failed };

// Waits until `fd` is ready for `events`, at most until `deadline`, giving up early on a stop.
Ready wait_ready(int fd, short events, Clock::time_point deadline, const std::stop_token& stop, int& error) {
  for (;;) {
    // Checked before the deadline and before each poll, so a stop wins when both have happened.
    if (stop.stop_requested()) return Ready::stopped;
    // Rounded up, so that a wait never ends before its deadline has really passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Ready::timed_out;
    // A token that can never be stopped needs no slices and sleeps for the whole time left in one
    // poll.
    if (stop.stop_possible()) left = std::min(left, kStopSlice);
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errno;
      return Ready::failed;
    }
    // An error or hang-up on the descriptor also counts as ready; the caller's next system call
    // brings out what happened. A slice that ends with nothing ready goes round the loop again.
    if (ready > 0) return Ready::yes;
  }
}

// The port the kernel chose for our end, in host order, or 0 when it cannot be read.
std::uint16_t local_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

NetError timed_out_error() { return NetError{NetFailure::timeout, std::strerror(ETIMEDOUT)}; }
NetError stopped_error() { return NetError{NetFailure::cancelled, "the request was cancelled"}; }

}  // namespace

NetResult<LoopbackConnection> LoopbackConnection::open(std::uint16_t port, std::chrono::milliseconds limit,
                                                       std::stop_token stop) {
  // Fixed once, so the limit covers the whole connect however often the wait is interrupted or
  // sliced.
  auto deadline = Clock::now() + limit;
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {std::nullopt, os_error(NetFailure::other, errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // On a non-blocking socket EINPROGRESS means the connect is under way; other errors are final.
    if (errno != EINPROGRESS) return {std::nullopt, connect_error(errno)};
    int error = 0;
    switch (wait_ready(fd.get(), POLLOUT, deadline, stop, error)) {
      case Ready::yes: break;
      case Ready::timed_out: return {std::nullopt, timed_out_error()};
      case Ready::stopped: return {std::nullopt, stopped_error()};
      case Ready::failed: return {std::nullopt, connect_error(error)};
    }
    // Writable only says that the connect has finished, not that it worked. SO_ERROR holds the
    // outcome, with 0 for success.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) return {std::nullopt, connect_error(so_error)};
  }
  // Read only now, because our end gets its port during the connect.
  std::uint16_t local = local_port_of(fd.get());
  return {LoopbackConnection(std::move(fd), port, local), {}};
}

// Sends everything or reports an error, after which an unknown part may already have gone out. The
// limit applies to each wait without progress, not to the whole call: with 5 seconds, a slow peer
// that keeps taking bytes may hold the call longer. Empty input succeeds at once.
NetResult<bool> LoopbackConnection::send_all(std::string_view bytes, std::chrono::milliseconds io_limit,
                                             std::stop_token stop) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. The call may take only part of the bytes, so sent marks where
    // the next one starts.
    ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {std::nullopt, NetError{NetFailure::other, "failed to write whole buffer"}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {std::nullopt, os_error(NetFailure::other, errno)};
    int error = 0;
    switch (wait_ready(fd_.get(), POLLOUT, Clock::now() + io_limit, stop, error)) {
      case Ready::yes: break;
      case Ready::timed_out: return {std::nullopt, timed_out_error()};
      case Ready::stopped: return {std::nullopt, stopped_error()};
      case Ready::failed: return {std::nullopt, os_error(NetFailure::other, error)};
    }
  }
  return {true, {}};
}

// Collects bytes until the peer closes its side; there is no other end marker. On an error, a
// timeout or a stop, what was read so far is dropped and only the error is returned.
NetResult<std::string> LoopbackConnection::read_to_end(std::chrono::milliseconds io_limit,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::size_t max_bytes, std::stop_token stop) {
  std::string data;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
      // Tested after appending, so an answer of exactly max_bytes is accepted and the string
      // outgrows the limit by no more than one buffer before it is refused.
      if (data.size() > max_bytes) {
        return {std::nullopt, {NetFailure::other, fmt::format("the answer was larger than {} bytes", max_bytes)}};
      }
      continue;
    }
    if (n == 0) return {std::move(data), {}};
    if (errno == EINTR) continue;
    // A connection the peer shut down counts as its end.
    if (errno == ESHUTDOWN) return {std::move(data), {}};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {std::nullopt, os_error(NetFailure::other, errno)};
    int error = 0;
    // The nearer limit decides: with 5 seconds per wait and 2 seconds left until the deadline, the
    // wait lasts 2 seconds. The per-wait limit starts afresh after each arrival, while the
    // deadline stays put.
    auto wait_until = std::min(deadline, Clock::now() + io_limit);
    switch (wait_ready(fd_.get(), POLLIN, wait_until, stop, error)) {
      case Ready::yes: break;
      case Ready::timed_out: return {std::nullopt, timed_out_error()};
      case Ready::stopped: return {std::nullopt, stopped_error()};
      case Ready::failed: return {std::nullopt, os_error(NetFailure::other, error)};
    }
  }
}

// Returns as soon as some bytes are there, without filling the span. A size of 0 means the peer
// has ended the connection, so the span must have room or the two cases look alike.
NetResult<std::size_t> LoopbackConnection::read_some(std::span<char> into, std::chrono::milliseconds io_limit,
                                                    std::stop_token stop) {
  // Set outside the loop, so being woken without data does not extend the limit.
  const auto wait_until = Clock::now() + io_limit;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), into.data(), into.size(), 0);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == ESHUTDOWN) return {std::size_t{0}, {}};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {std::nullopt, os_error(NetFailure::other, errno)};
    int error = 0;
    switch (wait_ready(fd_.get(), POLLIN, wait_until, stop, error)) {
      case Ready::yes: break;
      case Ready::timed_out: return {std::nullopt, timed_out_error()};
      case Ready::stopped: return {std::nullopt, stopped_error()};
      case Ready::failed: return {std::nullopt, os_error(NetFailure::other, error)};
    }
  }
}

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  // The connection is a temporary and is closed as soon as the answer is known; the listener sees
  // a connect with no data.
  return LoopbackConnection::open(port, limit).ok();
}

// Tries the ports side by side, so the limit is shared by the whole call rather than spent per
// port. The answer keeps the order of the input, and a port listed twice is tried and reported
// twice.
std::vector<std::uint16_t> loopback_ports_accepting(const std::vector<std::uint16_t>& ports,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<bool> accepted(ports.size(), false);
  std::vector<base::UniqueFd> sockets(ports.size());
  std::vector<pollfd> pending;
  // Runs parallel to pending: entry k tells which port pending[k] belongs to. Both must be added
  // to and erased from together.
  std::vector<std::size_t> pending_index;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A port whose socket cannot be created is simply reported as not accepting.
    if (!fd) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ports[i]);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      accepted[i] = true;  // a loopback connect may complete at once
    } else if (errno == EINPROGRESS) {
      pending.push_back(pollfd{fd.get(), POLLOUT, 0});
      pending_index.push_back(i);
    }
    // Moving hands over the same descriptor number, so the number already stored in pending stays
    // valid while this vector keeps it open.
    sockets[i] = std::move(fd);  // closed only once every connect has been judged
  }
  // Waits for the pending connects together; a socket that becomes writable or fails has its
  // outcome in SO_ERROR and is taken out of the wait.
  while (!pending.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int ready = ::poll(pending.data(), pending.size(), static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;
    // Goes backwards because entries are erased on the way: removing entry 2 shifts only those
    // after it, which have been looked at, and leaves 1 and 0 in place.
    for (std::size_t k = pending.size(); k-- > 0;) {
      if (pending[k].revents == 0) continue;
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(pending[k].fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      // Both conditions are needed, since a socket may be woken by an error or hang-up without
      // being writable.
      if (so_error == 0 && (pending[k].revents & POLLOUT) != 0) accepted[pending_index[k]] = true;
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
      pending_index.erase(pending_index.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  // Ports still pending when the time ran out have kept their false and are left out.
  std::vector<std::uint16_t> found;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (accepted[i]) found.push_back(ports[i]);
  }
  return found;
}

namespace {

base::Result<base::UniqueFd> open_socket_table() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return base::err(fmt::format("The socket table could not be asked: {}.", std::strerror(errno)));
  return fd;
}

// One exact question to the kernel's socket table through `fd`: the TCP socket whose own address
// is `own` and whose peer is `peer`. A listener on the same port is not that socket and counts as
// none. The kernel answers while the question is sent, so the answer is read at once; one that
// carries another question's number means the socket is out of step.
base::Result<std::optional<AcceptedEnd>> socket_with_ends(int fd, std::uint32_t sequence, const Ipv4ConnectionEnds& ends) {
  // Header and request go out as one message, so they must lie next to each other in this order.
  // The empty braces zero the fields that are not set below.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = sequence;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state, with all of them set, so a connection that is already closing is found
  // too. Listeners are sorted out when the answer is checked.
  query.request.idiag_states = ~0u;
  // The kernel finds an IPv6 socket that holds the connection through a mapped address with
  // this query too.
  query.request.id.idiag_src[0] = htonl(ends.local_address);
  // The ends are held in host order and the kernel expects network order, hence the conversions
  // here and back again in the check below.
  query.request.id.idiag_dst[0] = htonl(ends.remote_address);
  query.request.id.idiag_sport = htons(ends.local_port);
  query.request.id.idiag_dport = htons(ends.remote_port);
  // A cookie would pin the question to one socket already known; this value says that none is
  // given.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The port id stays 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return base::err(fmt::format("The socket table could not be asked: {}.", std::strerror(errno)));

  alignas(nlmsghdr) char answer[8192];
  ssize_t got;
  do {
    got = ::recv(fd, answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::err(fmt::format("The socket table did not answer: {}.", std::strerror(errno)));
  // NLMSG_NEXT lowers got by the size of the message it steps over, so got is the number of bytes
  // left and not the original length.
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(got)); h = NLMSG_NEXT(h, got)) {
    if (h->nlmsg_seq != sequence) return base::err("The socket table answered another question.");
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // The kernel reports errors as negative numbers. ENOENT is an ordinary answer, no such
      // socket, and becomes an empty optional rather than an error.
      if (failure->error == -ENOENT) return std::optional<AcceptedEnd>();
      return base::err(fmt::format("The socket table refused the question: {}.", std::strerror(-failure->error)));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // An IPv6 socket reports the mapped form, ::ffff:a.b.c.d, with the IPv4 address last.
    int at = found->idiag_family == AF_INET6 ? 3 : 0;
    // The kernel may answer with a listener on the port when no connection matches, so state,
    // ports and addresses are compared again. For the mapped form the IPv4 address is the last of
    // four 32-bit words, index 3.
    bool exact = found->idiag_state != TCP_LISTEN && ntohs(found->id.idiag_sport) == ends.local_port &&
                 ntohs(found->id.idiag_dport) == ends.remote_port &&
                 ntohl(found->id.idiag_src[at]) == ends.local_address && ntohl(found->id.idiag_dst[at]) == ends.remote_address;
    if (!exact) return std::optional<AcceptedEnd>();
    return std::optional<AcceptedEnd>(AcceptedEnd{found->idiag_uid, found->idiag_inode});
  }
  return std::optional<AcceptedEnd>();
}

// Uses a new socket for one question, so no earlier answer can be waiting on it and a fixed
// sequence number will do.
base::Result<std::optional<AcceptedEnd>> ask_once(const Ipv4ConnectionEnds& ends) {
  auto fd = open_socket_table();
  if (!fd) return std::move(fd).take_error();
  return socket_with_ends(fd->get(), 0, ends);
}

// Swaps the two ends: accepted as local 8080 and remote 50000, the connecting socket has 50000 as
// its own port and 8080 as its peer's.
Ipv4ConnectionEnds as_seen_from_the_other_end(const Ipv4ConnectionEnds& accepted) {
  return {accepted.remote_address, accepted.remote_port, accepted.local_address, accepted.local_port};
}

}  // namespace

// Opens the netlink socket on first use and keeps it for later questions. Descriptor and sequence
// number are changed without a lock here, so calls on one table must not overlap.
base::Result<std::optional<AcceptedEnd>> SocketTable::connecting_end_of(const Ipv4ConnectionEnds& accepted) {
  if (!fd_) {
    auto opened = open_socket_table();
    if (!opened) return std::move(opened).take_error();
    fd_ = std::move(opened).value();
  }
  // Each question gets a new number, so a leftover answer to an earlier one is recognised.
  // Dropping the socket after a failure discards such leftovers, and the next call opens a new
  // one.
  auto answer = socket_with_ends(fd_.get(), ++sequence_, as_seen_from_the_other_end(accepted));
  // A socket that failed once is not trusted with the next question.
  if (!answer) fd_.reset();
  return answer;
}

base::Result<std::optional<AcceptedEnd>> accepted_end_of(const LoopbackConnection& connection) {
  // The peer's socket: its own address is 127.0.0.1:<port>, its remote one our end.
  return ask_once({INADDR_LOOPBACK, connection.port(), INADDR_LOOPBACK, connection.local_port()});
}

// The one-off form, which opens and closes a netlink socket per call; SocketTable answers the same
// question with a socket it keeps.
base::Result<std::optional<AcceptedEnd>> connecting_end_of(const Ipv4ConnectionEnds& accepted) {
  return ask_once(as_seen_from_the_other_end(accepted));
}

// Compares each descriptor's link text with "socket:[<inode>]", so the inode of an AcceptedEnd can
// be tied to a process. False may also mean that the process's descriptors could not be listed.
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  char target[64];
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string link = folder + "/" + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The effective id rather than the real one, as the ownership of sockets a process creates
// normally follows the effective id.
std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace rorer_edazuri::platform
