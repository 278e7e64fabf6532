#pragma once
// What every connection of the browser proxy shares: the I/O lanes, the options with the resolver
// and dialer seams, the name resolver, the descriptor budget and the fake-address verdict.
// Also the three network steps the handler and the upstream attempts both use: a bounded lookup,
// the address policy over resolved addresses, and connecting to addresses in order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/browser_net/proxy/address_screening.h"
#include "app/browser_net/proxy/descriptor_budget.h"
#include "app/browser_net/proxy/lookup_share.h"
#include "app/browser_net/pac/pac_resolution.h"
#include "app/browser_net/proxy/proxy_asio.h"
#include "app/browser_net/proxy/proxy_options.h"
#include "app/browser_net/proxy/relay_buffers.h"
#include "app/browser_net/proxy/waiting_connections.h"
#include "base/closing_gate.h"
#include "platform/dns_resolver.h"
#include "platform/loopback_connection.h"

namespace rorer_edazuri::browser_proxy {

using Addresses = std::vector<base::IpAddress>;

// What one lane's connections reuse from one to the next instead of making it each time: the
// buffers they read through and the socket that asks the kernel who opened a connection; and the
// watch on those that wait. Touched on the lane's thread only.
struct LaneResources {
  RelayBuffers buffers;
  platform::SocketTable socket_table;
  WaitingConnections* waiting = nullptr;  // the core's, on this lane
};

// An I/O lane whose pending work can be dropped without running it, ahead of its destruction.
class Lane final : public asio::io_context {
 public:
  Lane() : asio::io_context(1) {}
  // Destroys every handler still waiting in the lane and every coroutine suspended on it, with
  // what they hold. No thread may run the lane any more.
  using asio::io_context::shutdown;
};

class ProxyCore : public std::enable_shared_from_this<ProxyCore> {
 public:
  // `options` with every seam filled in (see complete_options).
  explicit ProxyCore(ProxyOptions options);
  // Ends the proxy (end) if it has not ended: every lane drops its work before any goes.
  ~ProxyCore();

  // The proxy's I/O lanes: each an I/O context run by one thread of its own. A connection lives
  // on the lane that accepted it, from its accept to its close, so that its steps never wait for
  // another thread or hand it on; what connections share (lookups, the budget, the verdict) is
  // safe to reach from any lane.
  std::size_t lane_count() const { return lanes_.size(); }
  asio::io_context& lane(std::size_t index) { return *lanes_[index]; }
  LaneResources& lane_resources(std::size_t index) { return *lane_resources_[index]; }
  // The user this process acts as, the only one whose connections are served.
  std::uint32_t user_id() const { return user_id_; }
  const ProxyOptions& options() const { return options_; }
  FakeIpVerdict& fake_ip_verdict() { return verdict_; }
  // The proxy's share of the descriptor table (its size taken from the open-file limit in force
  // when the proxy starts).
  DescriptorBudget& descriptors() { return descriptors_; }

  // Resolves `host` within a place of `share`. Nothing when `deadline` passes first, waiting for
  // a place or for the answer, or when the answer takes longer than a lookup's own limit; the
  // lookup is then let go.
  awaitable<std::optional<base::Result<Addresses>>> lookup(LookupShare& share, std::string host, std::uint16_t port,
                                                            Clock::time_point deadline);
  // True when a connection to these addresses (a name's answer, in its order) must be refused.
  // The probe for fake addresses that it may need is looked up within `share`.
  awaitable<bool> refuse_private_addresses(LookupShare& share, Addresses addresses);
  // Connects to the addresses in order through the dialer, each within the connect limit and all
  // by `until`; the first that answers wins. Nothing when none does (or the list is empty).
  awaitable<std::optional<tcp::socket>> connect_addresses(std::vector<SocketAddress> addresses,
                                                          Clock::time_point until = Clock::time_point::max());
  // The routes the automatic configuration names for `url`. Nothing when it names none or
  // `deadline` passes first; a later answer is dropped.
  awaitable<std::optional<std::vector<ProxyRoute>>> resolve_pac(std::string url, std::optional<std::string> auto_config_url,
                                                                 bool auto_detect, Clock::time_point deadline);
  pac::winhttp::PacResolution& pac_resolution();
  // Tells the automatic configuration, once it has been asked, what the settings of a new
  // connection name, so that scripts of a configuration no longer in force end their engines.
  void note_automatic_settings(const std::optional<AutomaticProxySettings>& automatic);

  // Leave to hand the lanes work from another thread, held while handing it; nothing once the
  // proxy has ended, and the work is then dropped.
  std::optional<base::ClosingGate::Pass> lanes_take_work();
  // The proxy's end, once no thread runs the lanes any more: from here on no work is handed to
  // them, the automatic configuration starts no script engine (one starting now has started
  // when this returns), and whatever still waits in the lanes is dropped unrun. What it held goes with it: the tasks'
  // hold on this core among it, so that the core and its lanes go with their last user.
  void end();

 private:
  awaitable<bool> probe_for_fake_addresses(LookupShare& share);

  // Members go in the reverse order of these lines. The lanes go after everything but their
  // resources: the work still queued on a lane refers to the rest, and holds the lane's buffers.
  std::vector<std::unique_ptr<LaneResources>> lane_resources_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  // Passes to hand the lanes work from other threads. It goes after whatever may ask for one
  // (the resolver's callbacks, the scripts' resolution), which are declared after it.
  base::ClosingGate taking_work_;
  // Each lane's watch on its waiting connections, which waits on its lane: it goes before it.
  std::vector<std::shared_ptr<WaitingConnections>> waiting_;
  ProxyOptions options_;
  std::uint32_t user_id_;
  DescriptorBudget descriptors_;
  // The system's resolver without a thread per lookup; none when the options name a resolver of
  // their own (or it could not start: the blocking system resolver then serves on the pool).
  std::shared_ptr<platform::DnsResolver> resolver_;
  // The lookups of the automatic configuration's scripts.
  LookupShare script_lookups_;
  FakeIpVerdict verdict_;
  std::once_flag pac_once_;
  std::atomic<bool> pac_made_{false};
  std::shared_ptr<pac::winhttp::PacResolution> pac_;
};

// The options with empty seams replaced by the real ones: a dialer that dials every address as it
// is, settings that name no proxy. An empty resolver stays empty: the proxy then resolves with
// the system's configuration itself.
ProxyOptions complete_options(ProxyOptions options);

// What the connections of one listener share with each other and with no other listener's:
// their name lookups. (The automatic configuration's runs are the whole shell's, shared out by
// the requested host's registrable domain.)
struct ListenerShares {
  explicit ListenerShares(std::size_t lookup_limit) : lookups(lookup_limit) {}
  LookupShare lookups;
};

// The system resolver's answer for `host` (no lookup for an address literal).
base::Result<Addresses> resolve_with_system(const std::string& host, std::uint16_t port);

}  // namespace rorer_edazuri::browser_proxy
