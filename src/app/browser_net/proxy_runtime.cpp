/*
 * Runs the browser proxy: a group of threads drives one I/O loop, on which listeners accept
 * connections and hand each to its own task. The shared listener serves connections without a
 * granted origin and keeps accepting until the loop stops. A tab's listener passes its granted
 * origin to each connection and remembers the open ones, so that destroying the listener object
 * cuts them. Every acceptor and every accepted socket has its own strand, because several threads
 * may run the loop; work that crosses from one to the other is posted.
 */
#include "app/browser_net/proxy_runtime.h"

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "app/browser_net/connection_handler.h"
#include "app/browser_net/proxy_limits.h"
#include "platform/loopback_connection.h"

namespace rorer_edazuri::browser_proxy {

namespace {

// Whoever opened this connection is this user. Another user's process is not served: it could
// otherwise reach what the address policy guards, with this user's proxy credentials. A
// connection the kernel cannot vouch for is not served either.
bool opened_by_this_user(const tcp::socket& socket) {
  asio::error_code error;
  auto local = socket.local_endpoint(error);
  if (error) return false;
  auto remote = socket.remote_endpoint(error);
  if (error || !local.address().is_v4() || !remote.address().is_v4()) return false;
  platform::Ipv4ConnectionEnds ends{local.address().to_v4().to_uint(), local.port(), remote.address().to_v4().to_uint(),
                                    remote.port()};
  auto end = platform::connecting_end_of(ends);
  // A failed query, no matching end and another user's id all give false.
  return end.ok() && end->has_value() && (*end)->uid == platform::current_user_id();
}

// Errors that say the process or the system is short of descriptors or memory: the listener
// pauses and accepts again instead of giving up.
bool is_shortage(const asio::error_code& error) {
  // no_descriptors is the process's own limit (EMFILE); ENFILE, the system-wide one, has no asio
  // name and is compared by value.
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

awaitable<void> pause(Clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(use_tuple);
}

awaitable<void> connection_task(std::shared_ptr<ProxyCore> core, tcp::socket socket,
                                std::optional<base::UrlOrigin> granted) {
  // The settings are read anew for every connection, so a change applies from the next one on.
  auto settings = core->options().settings();
  // The core is passed by reference, which stays valid because this coroutine's frame holds a
  // shared pointer to it until the handler ends.
  co_await handle_connection(*core, std::move(socket), std::move(settings), std::move(granted));
}

// A connection of a tab's listener, which can be cut from the listener's side.
struct ViewConnection {
  // The executor is the accepted socket's strand. The signal is not thread-safe, so it is emitted
  // there, where the task runs.
  explicit ViewConnection(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal cancel;
};

// Shared by the accept loop, the ViewListener and the completion handlers of the connections, so
// it lives until the last of them lets go. `stopped` too is read and written on the acceptor's
// strand only.
struct ViewState {
  ViewState(std::shared_ptr<ProxyCore> core, tcp::acceptor acceptor, base::UrlOrigin granted)
      : core(std::move(core)), acceptor(std::move(acceptor)), granted(std::move(granted)) {}
  std::shared_ptr<ProxyCore> core;
  tcp::acceptor acceptor;  // on `strand`
  base::UrlOrigin granted;
  std::set<std::shared_ptr<ViewConnection>> connections;  // touched on the acceptor's strand only
  bool stopped = false;
};

void serve_view_connection(const std::shared_ptr<ViewState>& view, tcp::socket socket) {
  auto connection = std::make_shared<ViewConnection>(socket.get_executor());
  // Entered before the task starts, so a stop that comes right after still finds it.
  view->connections.insert(connection);
  // Runs on the connection's strand, so the removal is posted to the acceptor's, where the set
  // belongs. Holding `connection` also keeps the signal alive as long as the task whose slot is
  // bound to it. An exception from the task ends that connection alone.
  auto finished = [view, connection](std::exception_ptr) {
    asio::post(view->acceptor.get_executor(), [view, connection] { view->connections.erase(connection); });
  };
  asio::co_spawn(connection->executor, connection_task(view->core, std::move(socket), view->granted),
                 asio::bind_cancellation_slot(connection->cancel.slot(), std::move(finished)));
}

// Stops a tab's listener: no new connection, and every open one cut at once.
void stop_view(const std::shared_ptr<ViewState>& view) {
  // May run twice, after a failed accept and again when the ViewListener goes; the second close
  // changes nothing and its error is dropped.
  view->stopped = true;
  asio::error_code ignored;
  view->acceptor.close(ignored);
  for (const auto& connection : view->connections) {
    // The captured pointer keeps the connection alive even if it leaves the set before this runs.
    asio::post(connection->executor, [connection] { connection->cancel.emit(asio::cancellation_type::terminal); });
  }
}

awaitable<void> serve_view_proxy(std::shared_ptr<ViewState> view) {
  for (;;) {
    auto [error, socket] = co_await view->acceptor.async_accept(asio::any_io_executor(asio::make_strand(view->core->io())), use_tuple);
    // Checked before the error, because closing the acceptor ends the pending accept with one. A
    // socket accepted just before the stop is closed here unserved.
    if (view->stopped) co_return;
    if (error) {
      if (!is_shortage(error)) {
        // A listener that fails to accept stops for good; its tab's connections end with it.
        stop_view(view);
        co_return;
      }
      co_await pause(kAcceptRetryPause.get());
      continue;
    }
    // Skipping the connection destroys its socket, which closes it without an answer.
    if (view->core->options().only_this_user && !opened_by_this_user(socket)) continue;
    serve_view_connection(view, std::move(socket));
  }
}

awaitable<void> serve_shared_proxy(std::shared_ptr<ProxyCore> core, tcp::acceptor acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(core->io())), use_tuple);
    if (error) {
      // Unlike a tab's listener, this one pauses and retries on any error, so one failed accept
      // does not end the proxy for its users.
      co_await pause(kAcceptRetryPause.get());
      continue;
    }
    if (core->options().only_this_user && !opened_by_this_user(socket)) continue;
    // Taken beforehand: the next call moves the socket away in another argument, and the order in
    // which arguments are evaluated is not fixed.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, connection_task(core, std::move(socket), std::nullopt), asio::detached);
  }
}

class ViewListener final : public browser_webview::ViewProxyListener {
 public:
  ViewListener(std::string address, std::shared_ptr<ViewState> view) : address_(std::move(address)), view_(std::move(view)) {}
  ~ViewListener() override {
    // The destructor may run on any thread, so it only posts the stop and returns before the
    // connections are cut. The copied pointer keeps the state alive until then.
    asio::post(view_->acceptor.get_executor(), [view = view_] { stop_view(view); });
  }
  const std::string& address() const override { return address_; }

 private:
  std::string address_;
  std::shared_ptr<ViewState> view_;
};

}  // namespace

std::string address_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

ProxyRuntime::ProxyRuntime(ProxyOptions options) : core_(std::make_shared<ProxyCore>(std::move(options))) {}

base::Result<std::shared_ptr<ProxyRuntime>> ProxyRuntime::start(ProxyOptions options) {
  std::shared_ptr<ProxyRuntime> runtime(new ProxyRuntime(std::move(options)));
  // Without this guard, run() would return at once on a loop that has no work yet, and the threads
  // would end before the first listener starts.
  runtime->work_.emplace(asio::make_work_guard(runtime->core_->io()));
  for (std::size_t i = 0; i < runtime->core_->options().io_threads; ++i) {
    auto thread = base::NamedThread::spawn(fmt::format("browser-proxy-{}", i), [core = runtime->core_] { core->io().run(); });
    // Returning here destroys the runtime, whose destructor stops and joins the threads already
    // started.
    if (!thread) return base::err(fmt::format("The browser proxy could not start: {}", thread.error()));
    runtime->threads_.push_back(std::move(thread).value());
  }
  return runtime;
}

ProxyRuntime::~ProxyRuntime() {
  work_.reset();
  // Makes run() return without waiting for open connections, so the joins below do not hang on
  // them.
  core_->io().stop();
  for (auto& thread : threads_) thread.join();
}

base::Result<tcp::acceptor> ProxyRuntime::bind_listener() {
  asio::error_code error;
  auto address = asio::ip::make_address(core_->options().listen_address, error);
  if (error) return base::err(error.message());
  tcp::acceptor acceptor(asio::make_strand(core_->io()));
  // Port 0 lets the system choose a free port; the callers read the chosen one back from the
  // acceptor.
  tcp::endpoint endpoint(address, 0);
  // Each call returns its error code, so the chain stops at the first failure and `error` still
  // holds it for the message.
  if (acceptor.open(endpoint.protocol(), error) || acceptor.bind(endpoint, error) ||
      acceptor.listen(asio::socket_base::max_listen_connections, error) || acceptor.non_blocking(true, error)) {
    return base::err(error.message());
  }
  return acceptor;
}

base::Result<std::string> ProxyRuntime::start_shared_listener() {
  auto acceptor = bind_listener();
  if (!acceptor) return std::move(acceptor).take_error();
  asio::error_code error;
  // Read before the acceptor is moved into the accept loop.
  auto local = acceptor->local_endpoint(error);
  if (error) return base::err(error.message());
  auto executor = acceptor->get_executor();
  asio::co_spawn(executor, serve_shared_proxy(core_, std::move(acceptor).value()), asio::detached);
  return address_text(local);
}

base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> ProxyRuntime::start_view_listener(base::UrlOrigin granted) {
  auto acceptor = bind_listener();
  if (!acceptor) return std::move(acceptor).take_error();
  asio::error_code error;
  auto local = acceptor->local_endpoint(error);
  if (error) return base::err(error.message());
  auto view = std::make_shared<ViewState>(core_, std::move(acceptor).value(), std::move(granted));
  asio::co_spawn(view->acceptor.get_executor(), serve_view_proxy(view), asio::detached);
  // The socket already listens, so a browser may connect to this address at once; the system
  // queues it until the loop accepts. The caller owns the listener, and the tab's proxy lasts as
  // long as that object.
  return std::unique_ptr<browser_webview::ViewProxyListener>(new ViewListener(address_text(local), view));
}

}  // namespace rorer_edazuri::browser_proxy
