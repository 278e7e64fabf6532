/*
 * Turns host names into IP addresses with c-ares on one background thread. A call to resolve
 * queues a request and wakes the thread through an eventfd; the thread starts queued lookups,
 * polls the sockets c-ares reports, and passes the answer to the request's callback unless it was
 * let go. The queue and each request have their own locks, while the channel, socket map and
 * in-flight count belong to the thread until it is joined. Letting go of a handle drops the
 * callback but does not cancel a query already under way.
 */
#include "platform/dns_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::platform {

namespace {

// One lookup, shared by its caller's handle and the resolver's thread. The callback runs under
// the lock, so that once `let_go` has returned it can no longer be running or start.
struct Request {
  std::string host;
  std::mutex mutex;
  DnsResolver::Callback done;

  // Moving the callback out and clearing it makes it run at most once. It runs with the
  // non-recursive mutex held, so it must not let go of its own lookup.
  void deliver(DnsResolver::Answer answer) {
    std::lock_guard lock(mutex);
    if (!done) return;
    auto callback = std::move(done);
    done = nullptr;
    callback(std::move(answer));
  }
  void let_go() {
    std::lock_guard lock(mutex);
    done = nullptr;
  }
};

// Ties the callback to the caller's ownership of the handle: destroying it waits for a callback
// running on the resolver's thread and prevents a later one.
class Handle final : public DnsResolver::Lookup {
 public:
  explicit Handle(std::shared_ptr<Request> request) : request_(std::move(request)) {}
  ~Handle() override { let_go(); }
  void let_go() override { request_->let_go(); }

 private:
  std::shared_ptr<Request> request_;
};

// The resolver's sockets, made like every other descriptor of the shell: close-on-exec from
// their creation (a process another thread starts must not keep them) and non-blocking. Sends
// never raise SIGPIPE.
ares_socket_t open_socket(int family, int type, int protocol, void*) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int close_socket(ares_socket_t fd, void*) { return ::close(fd); }
int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
  return ::connect(fd, address, length);
}
ares_ssize_t receive_from(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from, ares_socklen_t* from_length,
                          void*) {
  return ::recvfrom(fd, buffer, size, flags, from, from_length);
}
ares_ssize_t send_vector(ares_socket_t fd, const iovec* parts, int count, void*) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}
const ares_socket_functions kSocketFunctions{open_socket, close_socket, connect_socket, receive_from, send_vector};

std::vector<base::IpAddress> addresses_of(const ares_addrinfo* info) {
  std::vector<base::IpAddress> addresses;
  for (const ares_addrinfo_node* node = info ? info->nodes : nullptr; node; node = node->ai_next) {
    std::optional<base::IpAddress> address;
    if (node->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      address = base::IpAddress::v4(ntohl(v4->sin_addr.s_addr));
    } else if (node->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      base::IpAddress::Ipv6Groups groups{};
      for (std::size_t i = 0; i < groups.size(); ++i) {
        // Network order puts the high byte first: bytes 0x20 and 0x01 give the group 0x2001.
        groups[i] = static_cast<std::uint16_t>((v6->sin6_addr.s6_addr[2 * i] << 8) | v6->sin6_addr.s6_addr[2 * i + 1]);
      }
      address = base::IpAddress::v6(groups);
    }
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  return addresses;
}

class CaresResolver final : public DnsResolver {
 public:
  // The flag is set before the wake so that the woken thread sees it. The join must precede
  // ares_destroy, which ends outstanding queries by calling on_answer on this thread, touching
  // state the loop uses without a lock.
  ~CaresResolver() override {
    stopping_ = true;
    wake();
    if (thread_) thread_->join();
    if (channel_) ::ares_destroy(channel_);
  }

  base::Status start(const Options& options) {
    static std::once_flag library;
    static int library_status = ARES_SUCCESS;
    // The c-ares library is set up once per process; the kept status makes later resolvers fail
    // the same way.
    std::call_once(library, [] { library_status = ::ares_library_init(ARES_LIB_INIT_ALL); });
    if (library_status != ARES_SUCCESS) return failure(library_status);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return base::err("The name resolver could not start: " + base::errno_text(errno) + ".");
    ares_options settings{};
    settings.sock_state_cb = &CaresResolver::on_socket_state;
    settings.sock_state_cb_data = this;
    int status = ::ares_init_options(&channel_, &settings, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) return failure(status);
    ::ares_set_socket_functions(channel_, &kSocketFunctions, nullptr);
    if (!options.servers.empty()) {
      std::string servers;
      for (const auto& server : options.servers) servers += (servers.empty() ? "" : ",") + server;
      status = ::ares_set_servers_ports_csv(channel_, servers.c_str());
      if (status != ARES_SUCCESS) return failure(status);
    }
    // Started last, since run reads the eventfd and the channel without a lock.
    auto thread = base::NamedThread::spawn("name-resolver", [this] { run(); });
    if (!thread) return base::err("The name resolver could not start: " + thread.error());
    thread_.emplace(std::move(thread).value());
    return {};
  }

  std::unique_ptr<Lookup> resolve(std::string host, Callback done) override {
    auto request = std::make_shared<Request>();
    request->host = std::move(host);
    request->done = std::move(done);
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(request);
    }
    wake();
    return std::make_unique<Handle>(std::move(request));
  }

 private:
  static base::Status failure(int status) {
    return base::err(fmt::format("The name resolver could not start: {}.", ::ares_strerror(status)));
  }

  // The eventfd keeps its count until read, so a wake sent before the thread reaches poll still
  // ends that poll.
  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // c-ares gives the full interest in a socket on each call, so the entry is replaced, not merged;
  // neither flag set means the socket is finished with.
  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<CaresResolver*>(data);
    if (!readable && !writable) {
      self->sockets_.erase(fd);
    } else {
      self->sockets_[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    }
  }

  // The argument of a query: the resolver and the request it answers.
  struct Query {
    CaresResolver* resolver;
    std::shared_ptr<Request> request;
  };

  static void on_answer(void* argument, int status, int, ares_addrinfo* info) {
    // Takes back the Query allocated in start_waiting_lookups; c-ares calls once per query, so it
    // is freed here on success and failure alike.
    std::unique_ptr<Query> query(static_cast<Query*>(argument));
    --query->resolver->in_flight_;
    Request& request = *query->request;
    if (status == ARES_SUCCESS) {
      auto addresses = addresses_of(info);
      ::ares_freeaddrinfo(info);
      request.deliver(std::move(addresses));
      return;
    }
    if (info) ::ares_freeaddrinfo(info);
    request.deliver(base::err(fmt::format("The name {} could not be resolved: {}.", request.host, ::ares_strerror(status))));
  }

  void start_waiting_lookups() {
    std::deque<std::shared_ptr<Request>> waiting;
    {
      // The lock covers only the swap: a callback run while lookups are being started may call
      // resolve, which takes this lock again.
      std::lock_guard lock(queue_mutex_);
      waiting.swap(queue_);
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    for (auto& request : waiting) {
      {
        // One let go before it started is not started at all.
        std::lock_guard lock(request->mutex);
        if (!request->done) continue;
      }
      // A copy, because the request is moved into the Query in the same call and c-ares may
      // answer, freeing it, before it returns.
      const std::string host = request->host;
      // Counted before the call, as on_answer may run inside it and subtract at once.
      ++in_flight_;
      ::ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &CaresResolver::on_answer,
                         new Query{this, std::move(request)});
    }
  }

  // Gives the time to c-ares's next time-out, capped at one second. Microseconds round up, so 1500
  // give 2 ms; rounding down would end the poll too early and make the loop spin.
  int wait_limit_ms() {
    timeval longest{1, 0};
    timeval left{};
    timeval* next = ::ares_timeout(channel_, &longest, &left);
    return static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
  }

  void run() {
    std::vector<pollfd> watched;
    while (!stopping_) {
      start_waiting_lookups();
      watched.clear();
      watched.push_back({wake_.get(), POLLIN, 0});
      // The list is a snapshot, since processing one socket can change sockets_ through
      // on_socket_state.
      for (const auto& [fd, events] : sockets_) watched.push_back({fd, events, 0});
      // Idle, it sleeps until woken; with queries under way, until their next time-out at most.
      int ready = ::poll(watched.data(), watched.size(), in_flight_ == 0 ? -1 : wait_limit_ms());
      if (ready < 0 && errno != EINTR) break;
      if (watched[0].revents != 0) {
        // Reading resets the count; left unread, it would make later polls return at once.
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
      bool processed = false;
      for (std::size_t i = 1; i < watched.size(); ++i) {
        short events = watched[i].revents;
        if (events == 0) continue;
        // An error or hang-up counts as both readable and writable, so c-ares meets it in its own
        // read or write.
        bool readable = events & (POLLIN | POLLERR | POLLHUP);
        bool writable = events & (POLLOUT | POLLERR | POLLHUP);
        ::ares_process_fd(channel_, readable ? watched[i].fd : ARES_SOCKET_BAD, writable ? watched[i].fd : ARES_SOCKET_BAD);
        processed = true;
      }
      // Time-outs and retries are handled by a call without a ready socket.
      if (!processed) ::ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }

  ares_channel channel_ = nullptr;
  base::UniqueFd wake_;
  std::optional<base::NamedThread> thread_;
  std::atomic<bool> stopping_{false};
  std::mutex queue_mutex_;
  std::deque<std::shared_ptr<Request>> queue_;
  // The resolver thread's alone.
  std::map<int, short> sockets_;
  std::size_t in_flight_ = 0;
};

}  // namespace

// On failure the half-started resolver is destroyed on return; its destructor skips a thread or
// channel that was never made.
base::Result<std::shared_ptr<DnsResolver>> start_dns_resolver(DnsResolver::Options options) {
  auto resolver = std::make_shared<CaresResolver>();
  auto started = resolver->start(options);
  if (!started) return std::move(started).take_error();
  return std::shared_ptr<DnsResolver>(std::move(resolver));
}

}  // namespace rorer_edazuri::platform
