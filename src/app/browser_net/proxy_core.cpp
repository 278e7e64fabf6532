#include "app/browser_net/proxy_core.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app/browser_net/proxy_limits.h"

namespace rorer_edazuri::browser_proxy {

LookupQueue::LookupQueue(base::TaskSpawner spawner, std::size_t limit) : state_(std::make_shared<State>()) {
  state_->spawner = std::move(spawner);
  state_->limit = std::max<std::size_t>(limit, 1);
}

void LookupQueue::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->running >= state_->limit) {
      state_->waiting.push_back(std::move(job));
      return;
    }
    ++state_->running;
  }
  start(state_, std::move(job));
}

void LookupQueue::start(const std::shared_ptr<State>& state, std::function<void()> job) {
  state->spawner([state, job = std::move(job)] {
    // The slot passes to the next waiting lookup even when this one throws.
    struct Handover {
      std::shared_ptr<State> state;
      ~Handover() {
        std::function<void()> next;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->waiting.empty()) {
            --state->running;
            return;
          }
          next = std::move(state->waiting.front());
          state->waiting.pop_front();
        }
        start(state, std::move(next));
      }
    } handover{state};
    job();
  });
}

ProxyCore::ProxyCore(ProxyOptions options)
    : options_(std::move(options)),
      lookups_(options_.blocking, options_.lookup_limit) {}

namespace {

awaitable<void> lookup_for_script(std::shared_ptr<ProxyCore> core, std::string host, Clock::time_point deadline,
                                  std::function<void(pac::LookupAnswer)> done) {
  auto answer = co_await core->lookup(std::move(host), 0, deadline);
  done(answer && answer->ok() ? pac::LookupAnswer(std::move(answer->value())) : std::nullopt);
}

}  // namespace

pac::winhttp::PacResolution& ProxyCore::pac_resolution() {
  // Made on first use, when the core is owned and its lookups can be handed to the scripts: they
  // go to the proxy's own resolver, under its limits, and end with the core.
  std::call_once(pac_once_, [this] {
    pac::AsyncLookup lookup = [weak = weak_from_this()](const std::string& host, pac::SteadyClock::time_point deadline,
                                                        std::function<void(pac::LookupAnswer)> done) {
      auto core = weak.lock();
      if (!core) return done(std::nullopt);
      asio::co_spawn(core->io_, lookup_for_script(core, host, deadline, std::move(done)), asio::detached);
    };
    pac_ = std::make_shared<pac::winhttp::PacResolution>(pac::winhttp::ServiceSeams{std::move(lookup), options_.dial, {}});
  });
  return *pac_;
}

namespace {

// Where a lookup's answer meets the connection that waits for it. The timer never expires on its
// own before the deadline; the answer cancels it to wake the waiter.
struct LookupMeeting {
  explicit LookupMeeting(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  std::optional<base::Result<Addresses>> answer;
  std::atomic<bool> abandoned{false};
};

}  // namespace

awaitable<std::optional<base::Result<Addresses>>> ProxyCore::lookup(std::string host, std::uint16_t port,
                                                                    Clock::time_point deadline) {
  auto meeting = std::make_shared<LookupMeeting>(co_await asio::this_coro::executor);
  meeting->wake.expires_at(deadline);
  lookups_.submit([core = shared_from_this(), meeting, host = std::move(host), port] {
    // A lookup whose connection gave up while it waited for a thread is not started at all.
    if (meeting->abandoned.load()) return;
    auto answer = core->options_.resolve(host, port);
    asio::post(meeting->wake.get_executor(), [meeting, answer = std::move(answer)]() mutable {
      meeting->answer = std::move(answer);
      meeting->wake.cancel();
    });
  });
  co_await meeting->wake.async_wait(use_tuple);
  meeting->abandoned = true;
  co_return std::move(meeting->answer);
}

namespace {

// The answer is handed over under the lock, so that one arriving as the wait ends is either taken
// whole or dropped.
struct PacMeeting {
  explicit PacMeeting(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  std::mutex mutex;
  bool closed = false;
  std::optional<std::vector<ProxyRoute>> routes;
};

}  // namespace

awaitable<std::optional<std::vector<ProxyRoute>>> ProxyCore::resolve_pac(std::string url,
                                                                        std::optional<std::string> auto_config_url,
                                                                        bool auto_detect, Clock::time_point deadline) {
  auto meeting = std::make_shared<PacMeeting>(co_await asio::this_coro::executor);
  meeting->wake.expires_at(deadline);
  // The answer comes through a callback; no thread waits for it. One that comes after this
  // connection stopped waiting is dropped.
  pac_resolution().resolve_proxy_for_url(url, auto_config_url, auto_detect,
                                         [meeting](std::optional<std::vector<ProxyRoute>> routes) {
                                           asio::post(meeting->wake.get_executor(), [meeting, routes = std::move(routes)]() mutable {
                                             std::lock_guard lock(meeting->mutex);
                                             if (meeting->closed) return;
                                             meeting->routes = std::move(routes);
                                             meeting->wake.cancel();
                                           });
                                         });
  co_await meeting->wake.async_wait(use_tuple);
  std::optional<std::vector<ProxyRoute>> routes;
  {
    std::lock_guard lock(meeting->mutex);
    meeting->closed = true;
    routes = std::move(meeting->routes);
  }
  co_return routes;
}

awaitable<bool> ProxyCore::probe_for_fake_addresses() {
  auto answer = co_await lookup(fake_address_probe_name(), 443, Clock::now() + kFakeAddressProbeLimit.get());
  co_return answer && answer->ok() && answer_shows_fake_addresses(answer->value());
}

awaitable<bool> ProxyCore::refuse_private_addresses(Addresses addresses) {
  switch (screen_addresses(addresses)) {
    case ScreeningPass::refuse:
      co_return true;
    case ScreeningPass::allow:
      co_return false;
    case ScreeningPass::needs_verdict:
      break;
  }
  // The verdict's lock is never held across the probe: connections that find it stale at the
  // same moment each probe, and the last to end is kept.
  if (auto verdict = verdict_.fresh(Clock::now())) co_return !*verdict;
  bool fake = co_await probe_for_fake_addresses();
  verdict_.store(fake, Clock::now());
  co_return !fake;
}

awaitable<std::optional<tcp::socket>> ProxyCore::connect_addresses(std::vector<SocketAddress> addresses) {
  auto executor = co_await asio::this_coro::executor;
  for (const auto& address : addresses) {
    auto dialled = options_.dial(address);
    if (!dialled) continue;
    tcp::socket socket(executor);
    auto attempt = [](tcp::socket& s, tcp::endpoint target) -> awaitable<asio::error_code> {
      auto [error] = co_await s.async_connect(target, use_tuple);
      co_return error;
    };
    auto error = co_await within(Clock::now() + kConnectLimit.get(), attempt(socket, to_endpoint(*dialled)));
    if (error && !*error) co_return std::optional<tcp::socket>(std::move(socket));
  }
  co_return std::nullopt;
}

ProxyOptions complete_options(ProxyOptions options) {
  if (options.io_threads == 0) {
    options.io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
  }
  if (!options.resolve) options.resolve = resolve_with_system;
  if (!options.dial) options.dial = [](const SocketAddress& target) { return std::optional<SocketAddress>(target); };
  if (!options.settings) options.settings = [] { return SystemProxyConfig{}; };
  return options;
}

base::Result<Addresses> resolve_with_system(const std::string& host, std::uint16_t port) {
  asio::io_context local;
  tcp::resolver resolver(local);
  asio::error_code error;
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, error);
  if (error) return base::err(fmt::format("The name {} could not be resolved: {}.", host, error.message()));
  Addresses addresses;
  for (const auto& entry : results) addresses.push_back(to_ip(entry.endpoint().address()));
  return addresses;
}

}  // namespace rorer_edazuri::browser_proxy
