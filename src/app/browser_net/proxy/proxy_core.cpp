#include "app/browser_net/proxy/proxy_core.h"

#include <algorithm>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/browser_net/proxy/proxy_limits.h"
#include "base/log.h"
#include "base/registrable_domain.h"
#include "platform/descriptor_limit.h"

namespace rorer_edazuri::browser_proxy {

namespace {
constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy";
}  // namespace

namespace {

std::size_t share_of_open_file_limit() {
  auto limit = platform::descriptor_limit();
  // A limit that cannot be read is taken to be the one a desktop session usually gives.
  return descriptor_share(limit ? limit->soft : 1024);
}

}  // namespace

ProxyCore::ProxyCore(ProxyOptions options)
    : options_(std::move(options)),
      user_id_(platform::current_user_id()),
      descriptors_(share_of_open_file_limit()),
      script_lookups_(options_.lookup_share) {
  // Each lane is run by one thread only, which lets its context skip the hand-offs between
  // threads for work posted from that thread.
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.io_threads, 1); ++i) {
    lane_resources_.push_back(std::make_unique<LaneResources>());
    lanes_.push_back(std::make_unique<Lane>());
    waiting_.push_back(WaitingConnections::start(*lanes_.back()));
    lane_resources_.back()->waiting = waiting_.back().get();
  }
  if (options_.resolve) return;
  auto started = platform::start_dns_resolver({options_.dns_servers});
  if (started) {
    resolver_ = std::move(started).value();
  } else {
    log::warn(kLogTarget, "browser proxy resolves names on the blocking pool: {}", started.error());
  }
}

namespace {

// A script's lookup is answered once: with its addresses, or with none when its task is dropped
// unfinished at the proxy's end, so that the run waiting for it ends at once.
class ScriptLookupAnswer {
 public:
  explicit ScriptLookupAnswer(std::function<void(pac::LookupAnswer)> done) : done_(std::move(done)) {}
  ScriptLookupAnswer(const ScriptLookupAnswer&) = delete;
  ScriptLookupAnswer& operator=(const ScriptLookupAnswer&) = delete;
  ~ScriptLookupAnswer() { give(std::nullopt); }
  void give(pac::LookupAnswer answer) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(answer));
  }

 private:
  std::function<void(pac::LookupAnswer)> done_;
};

awaitable<void> lookup_for_script(std::shared_ptr<ProxyCore> core, LookupShare& share, std::string host,
                                  Clock::time_point deadline, std::function<void(pac::LookupAnswer)> done) {
  ScriptLookupAnswer answered(std::move(done));
  auto answer = co_await core->lookup(share, std::move(host), 0, deadline);
  answered.give(answer && answer->ok() ? pac::LookupAnswer(std::move(answer->value())) : std::nullopt);
}

}  // namespace

pac::winhttp::PacResolution& ProxyCore::pac_resolution() {
  // Made on first use, when the core is owned and its lookups can be handed to the scripts: they
  // go to the proxy's own resolver, under its limits (a share of their own), and end with the core.
  std::call_once(pac_once_, [this] {
    pac::AsyncLookup lookup = [weak = weak_from_this()](const std::string& host, pac::SteadyClock::time_point deadline,
                                                        std::function<void(pac::LookupAnswer)> done) {
      auto core = weak.lock();
      auto pass = core ? core->lanes_take_work() : std::nullopt;
      if (!pass) return done(std::nullopt);
      asio::co_spawn(core->lane(0), lookup_for_script(core, core->script_lookups_, host, deadline, std::move(done)),
                     asio::detached);
    };
    pac_ = std::make_shared<pac::winhttp::PacResolution>(pac::service::ServiceSeams{std::move(lookup), options_.dial, {}});
    pac_made_ = true;
  });
  return *pac_;
}

std::optional<base::ClosingGate::Pass> ProxyCore::lanes_take_work() { return taking_work_.enter(); }

ProxyCore::~ProxyCore() { end(); }

void ProxyCore::end() {
  taking_work_.close();
  if (pac_made_) pac_->close();
  // Every lane before any is destroyed: a task dropped on one may hand a waiter on another its
  // turn.
  for (auto& lane : lanes_) lane->shutdown();
}

void ProxyCore::note_automatic_settings(const std::optional<AutomaticProxySettings>& automatic) {
  if (!pac_made_) return;
  std::optional<pac::winhttp::PacConfigKey> key;
  if (automatic) key = pac::winhttp::PacConfigKey{automatic->auto_detect, automatic->auto_config_url};
  pac_resolution().note_configuration(key);
}

namespace {

// Where an answer that comes through a callback meets the connection that waits for it. The timer
// never expires on its own before the deadline; the answer cancels it to wake the waiter. The
// answer is handed over under the lock, so that one arriving as the wait ends is either taken
// whole or dropped.
template <typename Answer>
struct AnswerMeeting {
  AnswerMeeting(const asio::any_io_executor& executor, ProxyCore& core) : wake(executor), core(core) {}
  asio::steady_timer wake;
  // Whoever holds a meeting is a task on the core's lanes, a callback of its resolver or of the
  // scripts' resolution (which go before its gate), or a task of the blocking pool that holds
  // the core: the core outlives it.
  ProxyCore& core;
  std::mutex mutex;
  bool closed = false;
  std::optional<Answer> answer;

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  // Ends the wait and takes what arrived, if anything; later answers are dropped.
  std::optional<Answer> close() {
    std::lock_guard lock(mutex);
    closed = true;
    return std::move(answer);
  }
};

template <typename Answer>
void deliver(const std::shared_ptr<AnswerMeeting<Answer>>& meeting, std::type_identity_t<Answer> answer) {
  // An answer that comes once the proxy has ended finds nobody waiting.
  auto pass = meeting->core.lanes_take_work();
  if (!pass) return;
  asio::post(meeting->wake.get_executor(), [meeting, answer = std::move(answer)]() mutable {
    std::lock_guard lock(meeting->mutex);
    if (meeting->closed) return;
    meeting->answer = std::move(answer);
    meeting->wake.cancel();
  });
}

}  // namespace

awaitable<std::optional<base::Result<Addresses>>> ProxyCore::lookup(LookupShare& share, std::string host,
                                                                    std::uint16_t port, Clock::time_point deadline) {
  auto place = co_await share.enter(base::registrable_domain(host), deadline);
  if (!place) co_return std::nullopt;
  auto meeting = std::make_shared<AnswerMeeting<base::Result<Addresses>>>(co_await asio::this_coro::executor, *this);
  meeting->wake.expires_at(std::min(deadline, Clock::now() + kNameLookupLimit.get()));
  std::unique_ptr<platform::DnsResolver::Lookup> running;
  if (resolver_) {
    running = resolver_->resolve(host, [meeting](platform::DnsResolver::Answer answer) {
      deliver(meeting, std::move(answer));
    });
  } else {
    // A resolver of the options' own (or the blocking system one) borrows a thread of the pool;
    // a lookup whose connection gave up before it got one is not started at all.
    auto resolve = options_.resolve ? options_.resolve : NameResolver(resolve_with_system);
    options_.blocking([core = shared_from_this(), meeting, resolve, host, port] {
      if (meeting->is_closed()) return;
      deliver(meeting, resolve(host, port));
    });
  }
  co_await meeting->wake.async_wait(use_tuple);
  if (running) running->let_go();
  co_return meeting->close();
}

awaitable<std::optional<std::vector<ProxyRoute>>> ProxyCore::resolve_pac(std::string url,
                                                                        std::optional<std::string> auto_config_url,
                                                                        bool auto_detect, Clock::time_point deadline) {
  using Routes = std::optional<std::vector<ProxyRoute>>;
  auto meeting = std::make_shared<AnswerMeeting<Routes>>(co_await asio::this_coro::executor, *this);
  meeting->wake.expires_at(deadline);
  // The answer comes through a callback; no thread waits for it. One that comes after this
  // connection stopped waiting is dropped, and a run not started by then never starts: however
  // the wait ends (an answer, the deadline, or the browser's leaving), the request is let go.
  auto& resolution = pac_resolution();
  struct LetGo {
    pac::winhttp::PacResolution& resolution;
    std::uint64_t request;
    ~LetGo() { resolution.let_go(request); }
  } let_go{resolution, resolution.resolve_proxy_for_url(url, auto_config_url, auto_detect, [meeting](Routes routes) {
             deliver(meeting, std::move(routes));
           })};
  co_await meeting->wake.async_wait(use_tuple);
  // No answer by the deadline and an answer of no routes both mean the script gave none.
  co_return meeting->close().value_or(std::nullopt);
}

awaitable<bool> ProxyCore::probe_for_fake_addresses(LookupShare& share) {
  auto answer = co_await lookup(share, fake_address_probe_name(), 443, Clock::now() + kFakeAddressProbeLimit.get());
  co_return answer && answer->ok() && answer_shows_fake_addresses(answer->value());
}

awaitable<bool> ProxyCore::refuse_private_addresses(LookupShare& share, Addresses addresses) {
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
  bool fake = co_await probe_for_fake_addresses(share);
  verdict_.store(fake, Clock::now());
  co_return !fake;
}

awaitable<std::optional<tcp::socket>> ProxyCore::connect_addresses(std::vector<SocketAddress> addresses,
                                                                  Clock::time_point until) {
  auto executor = co_await asio::this_coro::executor;
  for (const auto& address : addresses) {
    if (Clock::now() >= until) break;
    auto dialled = options_.dial(address);
    if (!dialled) continue;
    auto target = to_endpoint(*dialled);
    auto socket = open_socket(executor, target.protocol());
    if (!socket) continue;
    SocketDeadline limit(*socket, std::min(until, Clock::now() + kConnectLimit.get()));
    auto [error] = co_await socket->async_connect(target, use_tuple);
    if (!error && !limit.passed()) co_return std::move(socket);
  }
  co_return std::nullopt;
}

ProxyOptions complete_options(ProxyOptions options) {
  if (options.io_threads == 0) {
    // One lane per core, up to four: the loopback traffic of two connections a request is most
    // of the work, and the kernel does it on the threads that ask.
    options.io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  }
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
