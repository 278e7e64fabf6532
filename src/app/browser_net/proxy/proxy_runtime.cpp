#include "app/browser_net/proxy/proxy_runtime.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "app/browser_net/proxy/connection_handler.h"
#include "app/browser_net/proxy/proxy_limits.h"
#include "app/browser_net/proxy/upstream.h"
#include "base/log.h"
#include "platform/loopback_connection.h"
#include "platform/socket_descriptors.h"

namespace rorer_edazuri::browser_proxy {

namespace {
constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy";
// Passes over a stopped lane's ready work at the end; each pass runs what the last one readied.
constexpr int kLaneDrainRounds = 64;
}  // namespace

// Lets connections in while the proxy's share of descriptors has room for them, and answers the
// rest with 503 at once: a browser that waited instead would time out on every request, and
// the shell would have nothing left for its own files.
class ConnectionAdmission : public std::enable_shared_from_this<ConnectionAdmission> {
 public:
  explicit ConnectionAdmission(std::shared_ptr<ProxyCore> core) : core_(std::move(core)) {}

  // The claim that admits `socket`; nothing when it was refused (and the refusal took it).
  std::optional<DescriptorBudget::Claim> admit(tcp::socket& socket) {
    auto claim = core_->descriptors().claim(kConnectionDescriptors);
    if (claim) {
      if (refusing_.exchange(false)) {
        log::info(kLogTarget, "browser proxy accepts new connections again after refusing {}", refused_.exchange(0));
      }
      return claim;
    }
    refuse(std::move(socket), "its share of descriptors is in use");
    return std::nullopt;
  }

  // Answers `socket` with 503 and drains it. Past a few refusals at once, the answer is written
  // and the connection closed straight away.
  void refuse(tcp::socket socket, std::string_view why) {
    note_refusal(why);
    if (draining_.fetch_add(1) >= kRefusalsDrained) {
      --draining_;
      const std::string answer = local_answer(kServiceUnavailable);
      platform::send_without_waiting(socket.native_handle(), answer.data(), answer.size());
      return;
    }
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    asio::co_spawn(held->get_executor(), drain_refused(*held),
                   [self = shared_from_this(), held](std::exception_ptr) { --self->draining_; });
  }

  // What became of a connection found waiting while the table was full.
  struct Waiting {
    enum class Kind {
      admitted,      // a descriptor was free again after all: `connection` is served as usual
      refused,       // it was taken with the spare descriptor and told so
      none_waiting,  // no connection waits after all
      no_spare,      // the spare descriptor is gone too: the listener can only try again later
    };
    Kind kind;
    base::UniqueFd connection;
    std::optional<platform::Ipv4Endpoint> peer;
  };

  // A connection taken off `listener`. Lanes accept side by side, but never while the spare
  // descriptor is given up for a refusal: another lane would take its place.
  platform::AcceptedConnection accept(int listener) {
    std::shared_lock lock(accepting_);
    return platform::accept_connection(listener);
  }

  // The descriptor table is full although the proxy is within its share: the rest of the shell
  // has used up its reserve. The spare descriptor lets one waiting connection be taken and told
  // so, instead of being left to wait while the listener keeps reporting it. The spare is given
  // up only while a connection waits, and taken again as soon as that connection is closed; one
  // that another thread of the shell took meanwhile is taken again once a descriptor is free.
  Waiting take_waiting(tcp::acceptor& acceptor) {
    const int listener = acceptor.native_handle();
    if (!platform::connection_waiting(listener)) return {Waiting::Kind::none_waiting, {}};
    std::unique_lock lock(accepting_);
    // The table was full when this lane tried; another lane's refusal or the rest of the shell
    // may have freed a descriptor since, and a connection that fits is not turned away.
    auto taken = platform::accept_connection(listener);
    if (taken.kind == platform::AcceptedConnection::Kind::out_of_descriptors) {
      // accept() takes a descriptor before it looks for a connection, so this lane's try also
      // fails this way while another lane takes the last descriptor for the connection both saw
      // waiting. The spare is given up only for a connection that still waits now that no lane
      // accepts; given up for none, any thread may take its descriptor and keep it, and the next
      // connection to wait on a full table finds no spare to be told with.
      if (!platform::connection_waiting(listener)) return {Waiting::Kind::none_waiting, {}};
      if (!spare_.held() && !spare_.take_again()) return {Waiting::Kind::no_spare, {}};
      spare_.release();
      taken = platform::accept_connection(listener);
      if (taken.kind != platform::AcceptedConnection::Kind::accepted) spare_.take_again();
    } else if (taken.kind == platform::AcceptedConnection::Kind::accepted) {
      return {Waiting::Kind::admitted, std::move(taken.connection), taken.ipv4_peer};
    }
    if (taken.kind != platform::AcceptedConnection::Kind::accepted) {
      // Another lane took the connection first, or another thread the spare's descriptor.
      return {taken.kind == platform::AcceptedConnection::Kind::none_pending ? Waiting::Kind::none_waiting
                                                                             : Waiting::Kind::no_spare,
              {}};
    }
    note_refusal("the shell has no descriptor free");
    auto socket = std::make_shared<tcp::socket>(acceptor.get_executor());
    asio::error_code error;
    socket->assign(acceptor.local_endpoint(error).protocol(), taken.connection.get(), error);
    if (error) {
      taken.connection.reset();
      spare_.take_again();
      return {Waiting::Kind::refused, {}};
    }
    taken.connection.release();
    lock.unlock();
    // The connection is closed and the spare taken back in one step, so that no lane accepts
    // into the descriptor between the two.
    asio::co_spawn(acceptor.get_executor(), drain_refused(*socket),
                   [self = shared_from_this(), socket](std::exception_ptr) {
                     std::unique_lock lock(self->accepting_);
                     asio::error_code ignored;
                     socket->close(ignored);
                     self->spare_.take_again();
                   });
    return {Waiting::Kind::refused, {}};
  }

 private:
  void note_refusal(std::string_view why) {
    ++refused_;
    if (!refusing_.exchange(true)) {
      log::info(kLogTarget, "browser proxy refuses new connections with 503: {} ({} of {} held)", why,
                core_->descriptors().in_use(), core_->descriptors().share());
    }
  }

  // The answer, then the browser's bytes drained until it closes, for a while at most. `socket`
  // stays open for whoever closes it.
  static awaitable<void> drain_refused(tcp::socket& socket) { co_await answer_and_linger(socket, kServiceUnavailable); }

  std::shared_ptr<ProxyCore> core_;
  std::shared_mutex accepting_;
  platform::SpareDescriptor spare_;  // under `accepting_`
  std::atomic<bool> refusing_{false};
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> draining_{0};
};

namespace {

// Who opened a connection, as far as the kernel tells.
enum class Opener {
  this_user,
  someone_else,   // or a connection the kernel cannot vouch for
  not_known_now,  // asking failed, as it does while the descriptor table is full
};

// One lane's side of a listening socket: the lane's own descriptor for it, the address it listens
// on, and what the lane's connections reuse.
struct LaneListener {
  tcp::acceptor acceptor;
  tcp::endpoint local;
  LaneResources& resources;
};

// A connection a lane took off its listener, with where it came from when it came over IPv4.
struct Arrival {
  tcp::socket socket;
  std::optional<platform::Ipv4Endpoint> peer;
};

// Whoever opened this connection is this user. Another user's process is not served: it could
// otherwise reach what the address policy guards, with this user's proxy credentials. A
// connection the kernel cannot vouch for is not served either.
Opener opener_of(const ProxyCore& core, LaneListener& listener, const Arrival& arrival) {
  if (!arrival.peer) return Opener::someone_else;
  // A connection's own address is the listener's, unless the listener takes every address.
  auto local = listener.local;
  if (local.address().is_unspecified()) {
    asio::error_code error;
    local = arrival.socket.local_endpoint(error);
    if (error) return Opener::someone_else;
  }
  if (!local.address().is_v4()) return Opener::someone_else;
  platform::Ipv4ConnectionEnds ends{local.address().to_v4().to_uint(), local.port(), arrival.peer->address,
                                    arrival.peer->port};
  auto end = listener.resources.socket_table.connecting_end_of(ends);
  if (!end.ok()) return Opener::not_known_now;
  return end->has_value() && (*end)->uid == core.user_id() ? Opener::this_user : Opener::someone_else;
}

// The claim that lets the arrival be served; nothing when it was closed unanswered (another
// user's) or refused.
std::optional<DescriptorBudget::Claim> let_in(const ProxyCore& core, ConnectionAdmission& admission,
                                              LaneListener& listener, Arrival& arrival) {
  tcp::socket& socket = arrival.socket;
  if (core.options().only_this_user) {
    switch (opener_of(core, listener, arrival)) {
      case Opener::this_user:
        break;
      case Opener::someone_else:
        return std::nullopt;
      case Opener::not_known_now:
        // Most likely this user's browser, which is told to try again rather than reset.
        admission.refuse(std::move(socket), "it cannot tell who opened a connection");
        return std::nullopt;
    }
  }
  return admission.admit(socket);
}

// Errors that say the system is short of memory or buffers: the listener pauses and accepts
// again instead of giving up. (A full descriptor table is answered at once, see below.)
bool is_shortage(const asio::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

awaitable<void> pause(Clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(use_tuple);
}

// What waiting for the next connection came to.
struct NextConnection {
  std::optional<Arrival> arrival;
  asio::error_code error;  // when there is none
};

// `connection` on the lane of `listener`, which serves it to its end.
NextConnection adopt(LaneListener& listener, base::UniqueFd connection, std::optional<platform::Ipv4Endpoint> peer) {
  tcp::socket socket(listener.acceptor.get_executor());
  asio::error_code error;
  socket.assign(listener.local.protocol(), connection.get(), error);
  if (error) return NextConnection{std::nullopt, error};
  connection.release();
  return NextConnection{Arrival{std::move(socket), peer}, {}};
}

// The next connection of a listener, close-on-exec from its creation (Asio's own accept makes it
// without the flag).
awaitable<NextConnection> accept_next(ConnectionAdmission& admission, LaneListener& listener) {
  tcp::acceptor& acceptor = listener.acceptor;
  for (;;) {
    auto taken = admission.accept(acceptor.native_handle());
    switch (taken.kind) {
      case platform::AcceptedConnection::Kind::accepted:
        co_return adopt(listener, std::move(taken.connection), taken.ipv4_peer);
      case platform::AcceptedConnection::Kind::out_of_descriptors: {
        // Accepting fails this way whether a connection waits or not.
        auto waiting = admission.take_waiting(acceptor);
        switch (waiting.kind) {
          case ConnectionAdmission::Waiting::Kind::admitted:
            co_return adopt(listener, std::move(waiting.connection), waiting.peer);
          case ConnectionAdmission::Waiting::Kind::refused:
            continue;
          case ConnectionAdmission::Waiting::Kind::none_waiting:
            break;
          case ConnectionAdmission::Waiting::Kind::no_spare:
            co_return NextConnection{std::nullopt, asio::error::no_descriptors};
        }
      }
        [[fallthrough]];
      case platform::AcceptedConnection::Kind::none_pending: {
        // Every lane waits on the listener; the first to accept a connection serves it, the
        // others find nothing pending and wait again.
        auto [error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (error) co_return NextConnection{std::nullopt, error};
        continue;
      }
      case platform::AcceptedConnection::Kind::failed:
        co_return NextConnection{std::nullopt, asio::error_code(taken.error, asio::system_category())};
    }
  }
}

// A connection, whose task can be cut: by its listener (a tab's, when the tab goes), and while
// it waits, by its browser's leaving. The signal lives as long as the task.
struct Connection {
  asio::cancellation_signal cut;
};

awaitable<void> connection_task(std::shared_ptr<ProxyCore> core, LaneResources& lane, std::shared_ptr<ListenerShares> shares,
                                tcp::socket socket, std::optional<base::UrlOrigin> granted,
                                std::shared_ptr<Connection> connection, DescriptorBudget::Claim /*held to the end*/) {
  // The settings are read anew for every connection, so a change applies from the next one on.
  auto settings = core->options().settings();
  co_await handle_connection(*core, lane, *shares, std::move(socket), std::move(settings), std::move(granted),
                             connection->cut);
}

// A tab's listener on one lane: the lane's own descriptor for the listening socket, and the
// connections the lane accepted from it. Touched on its lane only.
struct ViewLane {
  explicit ViewLane(LaneListener listener) : listener(std::move(listener)) {}
  LaneListener listener;
  std::set<std::shared_ptr<Connection>> connections;
  bool stopped = false;
};

}  // namespace

// Whether a listener lives for the run (the shared one) or as long as its tab's view.
enum class ListenerLife { run, view };

struct ViewState {
  ViewState(std::shared_ptr<ProxyCore> core, std::shared_ptr<ConnectionAdmission> admission,
            std::optional<base::UrlOrigin> granted, ListenerLife life)
      : core(std::move(core)),
        admission(std::move(admission)),
        shares(std::make_shared<ListenerShares>(this->core->options().lookup_share)),
        granted(std::move(granted)),
        life(life) {}
  std::shared_ptr<ProxyCore> core;
  std::shared_ptr<ConnectionAdmission> admission;
  std::shared_ptr<ListenerShares> shares;  // this listener's own
  std::optional<base::UrlOrigin> granted;  // a granted local page's origin
  ListenerLife life;
  std::vector<std::unique_ptr<ViewLane>> lanes;  // fixed once the listener is served
};

namespace {

void serve_view_connection(const std::shared_ptr<ViewState>& view, ViewLane& lane, tcp::socket socket,
                           DescriptorBudget::Claim claim) {
  auto connection = std::make_shared<Connection>();
  lane.connections.insert(connection);
  // The lane outlives the connection: the view state holds it, and the task holds the view.
  auto finished = [view, &lane, connection](std::exception_ptr) { lane.connections.erase(connection); };
  auto executor = socket.get_executor();
  asio::co_spawn(executor,
                 connection_task(view->core, lane.listener.resources, view->shares, std::move(socket), view->granted,
                                 connection, std::move(claim)),
                 asio::bind_cancellation_slot(connection->cut.slot(), std::move(finished)));
}

// Stops a tab's listener on every lane: no new connection, and every open one cut at once.
// Nothing once the proxy has ended: its end stopped every listener.
void stop_view(const std::shared_ptr<ViewState>& view) {
  auto pass = view->core->lanes_take_work();
  if (!pass) return;
  for (auto& lane : view->lanes) {
    asio::post(lane->listener.acceptor.get_executor(), [view, lane = lane.get()] {
      if (lane->stopped) return;
      lane->stopped = true;
      // The port refuses from here on, though a process starting may hold a copy of the socket.
      platform::stop_listening(lane->listener.acceptor.native_handle());
      asio::error_code ignored;
      lane->listener.acceptor.close(ignored);
      for (const auto& connection : lane->connections) {
        // Posted: a cut connection leaves the set as it ends.
        asio::post(lane->listener.acceptor.get_executor(),
                   [connection] { connection->cut.emit(asio::cancellation_type::terminal); });
      }
    });
  }
}

awaitable<void> serve_view_lane(std::shared_ptr<ViewState> view, ViewLane& lane) {
  for (;;) {
    auto next = co_await accept_next(*view->admission, lane.listener);
    if (lane.stopped) co_return;
    if (!next.arrival) {
      if (!is_shortage(next.error) && view->life == ListenerLife::view) {
        // A tab's listener that fails to accept stops for good; its tab's connections end with
        // it. The shared listener pauses and tries again: every public tab depends on it.
        stop_view(view);
        co_return;
      }
      co_await pause(kAcceptRetryPause.get());
      continue;
    }
    auto claim = let_in(*view->core, *view->admission, lane.listener, *next.arrival);
    if (claim) serve_view_connection(view, lane, std::move(next.arrival->socket), std::move(*claim));
  }
}

class ViewListener final : public browser_webview::ViewProxyListener {
 public:
  ViewListener(std::string address, std::shared_ptr<ViewState> view) : address_(std::move(address)), view_(std::move(view)) {}
  ~ViewListener() override { stop_view(view_); }
  const std::string& address() const override { return address_; }

 private:
  std::string address_;
  std::shared_ptr<ViewState> view_;
};

}  // namespace

std::string address_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

ProxyRuntime::ProxyRuntime(ProxyOptions options)
    : core_(std::make_shared<ProxyCore>(std::move(options))), admission_(std::make_shared<ConnectionAdmission>(core_)) {}

base::Result<std::shared_ptr<ProxyRuntime>> ProxyRuntime::start(ProxyOptions options) {
  std::shared_ptr<ProxyRuntime> runtime(new ProxyRuntime(std::move(options)));
  auto& core = runtime->core_;
  for (std::size_t i = 0; i < core->lane_count(); ++i) {
    runtime->work_.push_back(asio::make_work_guard(core->lane(i)));
    auto thread = base::NamedThread::spawn(fmt::format("browser-proxy-{}", i), [core, i] { core->lane(i).run(); });
    if (!thread) return base::err(fmt::format("The browser proxy could not start: {}", thread.error()));
    runtime->threads_.push_back(std::move(thread).value());
  }
  return runtime;
}

ProxyRuntime::~ProxyRuntime() {
  // Every listener stops, the shared one and the tabs' still open, and every connection is cut.
  std::vector<std::weak_ptr<ViewState>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners.swap(listeners_);
  }
  for (const auto& listener : listeners) {
    if (auto view = listener.lock()) stop_view(view);
  }
  work_.clear();
  for (std::size_t i = 0; i < core_->lane_count(); ++i) core_->lane(i).stop();
  for (auto& thread : threads_) thread.join();
  // With no thread on the lanes any more, what the stops posted runs here: the listening sockets
  // close before this returns, and the cut connections end their tasks (and let go of what they
  // hold) instead of waiting in a lane nobody runs.
  for (std::size_t i = 0; i < core_->lane_count(); ++i) {
    auto& lane = core_->lane(i);
    lane.restart();
    for (int round = 0; round < kLaneDrainRounds && lane.poll() > 0; ++round) {
    }
  }
  // What is left (tasks waiting on a timer or an answer) is dropped, and no work comes after.
  core_->end();
}

base::Result<ProxyRuntime::Listener> ProxyRuntime::bind_listener() {
  asio::error_code error;
  auto address = asio::ip::make_address(core_->options().listen_address, error);
  if (error) return base::err(error.message());
  tcp::endpoint endpoint(address, 0);
  // Made close-on-exec, then handed to Asio: a tab's process started later must not hold the
  // listener, or a closed tab's port would go on accepting connections nobody serves.
  auto family = address.is_v4() ? platform::SocketFamily::ipv4 : platform::SocketFamily::ipv6;
  auto fd = platform::open_tcp_socket(family);
  if (!fd) return std::move(fd).take_error();
  tcp::acceptor first(core_->lane(0));
  if (first.assign(endpoint.protocol(), fd->get(), error)) return base::err(error.message());
  fd->release();
  // Accepted connections take these options from the listener, so a connection is not asked for
  // them one by one: keep-alive probes find a browser that vanished while its connection was idle,
  // and small writes go out at once instead of waiting to be joined.
  if (first.bind(endpoint, error) || first.listen(asio::socket_base::max_listen_connections, error) ||
      first.non_blocking(true, error) || first.set_option(asio::socket_base::keep_alive(true), error) ||
      first.set_option(tcp::no_delay(true), error)) {
    return base::err(error.message());
  }
  Listener listener{first.local_endpoint(error), {}};
  if (error) return base::err(error.message());
  // Every other lane waits on the same socket through a descriptor of its own.
  for (std::size_t i = 1; i < core_->lane_count(); ++i) {
    auto copy = platform::duplicate_socket(first.native_handle());
    if (!copy) return std::move(copy).take_error();
    tcp::acceptor acceptor(core_->lane(i));
    if (acceptor.assign(endpoint.protocol(), copy->get(), error)) return base::err(error.message());
    copy->release();
    listener.lanes.push_back(std::move(acceptor));
  }
  listener.lanes.insert(listener.lanes.begin(), std::move(first));
  return listener;
}

std::shared_ptr<ViewState> ProxyRuntime::serve(Listener listener, std::optional<base::UrlOrigin> granted,
                                               bool for_the_run) {
  auto view = std::make_shared<ViewState>(core_, admission_, std::move(granted),
                                          for_the_run ? ListenerLife::run : ListenerLife::view);
  for (std::size_t i = 0; i < listener.lanes.size(); ++i) {
    view->lanes.push_back(std::make_unique<ViewLane>(
        LaneListener{std::move(listener.lanes[i]), listener.local, core_->lane_resources(i)}));
  }
  for (auto& lane : view->lanes) {
    asio::co_spawn(lane->listener.acceptor.get_executor(), serve_view_lane(view, *lane), asio::detached);
  }
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [](const std::weak_ptr<ViewState>& listener) { return listener.expired(); });
  listeners_.push_back(view);
  return view;
}

base::Result<std::string> ProxyRuntime::start_shared_listener() {
  auto listener = bind_listener();
  if (!listener) return std::move(listener).take_error();
  const std::string address = address_text(listener->local);
  shared_ = serve(std::move(*listener), std::nullopt, true);
  return address;
}

base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> ProxyRuntime::start_view_listener(
    std::optional<base::UrlOrigin> granted) {
  auto listener = bind_listener();
  if (!listener) return std::move(listener).take_error();
  const std::string address = address_text(listener->local);
  auto view = serve(std::move(*listener), std::move(granted), false);
  return std::unique_ptr<browser_webview::ViewProxyListener>(new ViewListener(address, std::move(view)));
}

}  // namespace rorer_edazuri::browser_proxy
