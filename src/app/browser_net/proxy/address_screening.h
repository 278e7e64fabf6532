#pragma once
// The judgement of the addresses a target name resolved to, before anything is dialled: a name
// that resolves to any private or local address is refused. Addresses in 198.18.0.0/15 are the
// exception: some resolvers hand out addresses of that block for every name (a "fake IP" mode
// of local DNS proxies), and then they stand for public hosts. A random name that cannot exist is
// resolved to tell; its verdict is kept for a while.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/ip_address.h"
#include "base/sync.h"

namespace rorer_edazuri::browser_proxy {

enum class ScreeningPass {
  refuse,        // a private or local address is among them
  allow,         // all are public
  needs_verdict  // public but for some in 198.18.0.0/15: the fake-address verdict decides
};

// The first pass over the addresses, in resolver order.
ScreeningPass screen_addresses(std::span<const base::IpAddress> addresses);

// Whether an address (not a loopback one) is one of the machine's own, its interfaces'.
using OwnAddressCheck = std::function<bool(const base::IpAddress&)>;

// Whether a connection to `address` stays on this machine: a loopback address, the unspecified
// one, which the system takes for this machine as well, or one that `own` calls the machine's
// (an IPv4-mapped form of any of these too). A proxy listening there shares the user's loopback
// and name service, so a name it resolves itself may reach the user's own services.
bool is_on_this_machine(const base::IpAddress& address, const OwnAddressCheck& own);

// "vozev-", a fresh random 64-bit number in 16 lower-case hexadecimal digits, ".com".
std::string fake_address_probe_name();
// Whether a probe's answer shows a resolver that hands out fake addresses: at least one address,
// and all of them in 198.18.0.0/15.
bool answer_shows_fake_addresses(std::span<const base::IpAddress> answer);

// The last probe's verdict and when it ended; shared by every connection of the proxy.
class FakeIpVerdict {
 public:
  using Clock = std::chrono::steady_clock;
  // The stored verdict while it is younger than the reuse limit in whole seconds.
  std::optional<bool> fresh(Clock::time_point now);
  void store(bool resolver_gives_fake_addresses, Clock::time_point probe_end);

 private:
  base::Mutex<std::optional<std::pair<Clock::time_point, bool>>> slot_;
};

}  // namespace rorer_edazuri::browser_proxy
