#pragma once
// What every connection of the browser proxy shares: the I/O loop, the options with the resolver
// and dialer seams, the queue of name lookups on the blocking pool, and the fake-address verdict.
// Also the three network steps the handler and the upstream attempts both use: a bounded lookup,
// the address policy over resolved addresses, and connecting to addresses in order.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/browser_net/address_screening.h"
#include "app/browser_net/pac_resolution.h"
#include "app/browser_net/proxy_asio.h"
#include "app/browser_net/proxy_options.h"

namespace rorer_edazuri::browser_proxy {

using Addresses = std::vector<base::IpAddress>;

// Runs lookups on the blocking pool, at most `limit` at once, the rest in the order they came.
class LookupQueue {
 public:
  LookupQueue(base::TaskSpawner spawner, std::size_t limit);
  void submit(std::function<void()> job);

 private:
  struct State {
    base::TaskSpawner spawner;
    std::size_t limit = 1;
    std::mutex mutex;
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  static void start(const std::shared_ptr<State>& state, std::function<void()> job);
  std::shared_ptr<State> state_;
};

class ProxyCore : public std::enable_shared_from_this<ProxyCore> {
 public:
  // `options` with every seam filled in (see complete_options).
  explicit ProxyCore(ProxyOptions options);

  asio::io_context& io() { return io_; }
  const ProxyOptions& options() const { return options_; }
  FakeIpVerdict& fake_ip_verdict() { return verdict_; }

  // Resolves `host` on the blocking pool. Nothing when `deadline` passes first; the lookup then
  // goes on unwatched and its answer is dropped.
  awaitable<std::optional<base::Result<Addresses>>> lookup(std::string host, std::uint16_t port,
                                                            Clock::time_point deadline);
  // True when a connection to these addresses (a name's answer, in its order) must be refused.
  awaitable<bool> refuse_private_addresses(Addresses addresses);
  // Connects to the addresses in order through the dialer, each within the connect limit; the
  // first that answers wins. Nothing when none does (or the list is empty).
  awaitable<std::optional<tcp::socket>> connect_addresses(std::vector<SocketAddress> addresses);
  // The routes the automatic configuration names for `url`. Nothing when it names none or
  // `deadline` passes first; a later answer is dropped.
  awaitable<std::optional<std::vector<ProxyRoute>>> resolve_pac(std::string url, std::optional<std::string> auto_config_url,
                                                                 bool auto_detect, Clock::time_point deadline);
  pac::winhttp::PacResolution& pac_resolution();

 private:
  awaitable<bool> probe_for_fake_addresses();

  asio::io_context io_;
  ProxyOptions options_;
  LookupQueue lookups_;
  FakeIpVerdict verdict_;
  std::once_flag pac_once_;
  std::shared_ptr<pac::winhttp::PacResolution> pac_;
};

// The options with empty seams replaced by the real ones: the system resolver, a dialer that
// dials every address as it is, settings that name no proxy.
ProxyOptions complete_options(ProxyOptions options);

// The system resolver's answer for `host` (no lookup for an address literal).
base::Result<Addresses> resolve_with_system(const std::string& host, std::uint16_t port);

}  // namespace rorer_edazuri::browser_proxy
