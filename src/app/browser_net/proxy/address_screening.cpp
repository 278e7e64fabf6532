#include "app/browser_net/proxy/address_screening.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/browser/address_policy.h"
#include "app/browser_net/proxy/proxy_limits.h"
#include "base/crypto.h"

namespace rorer_edazuri::browser_proxy {

ScreeningPass screen_addresses(std::span<const base::IpAddress> addresses) {
  bool benchmarking = false;
  for (const auto& address : addresses) {
    if (address.is_v4() && base::is_benchmarking_ipv4(address)) {
      benchmarking = true;
    } else if (browser_webview::is_non_public_ip(address)) {
      return ScreeningPass::refuse;
    }
  }
  return benchmarking ? ScreeningPass::needs_verdict : ScreeningPass::allow;
}

bool is_on_this_machine(const base::IpAddress& address, const OwnAddressCheck& own) {
  auto bytes = address.bytes();
  // ::ffff:a.b.c.d reaches the IPv4 address a.b.c.d through this machine's IPv4 stack.
  const bool mapped = address.is_v6() && std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  const base::IpAddress reached = mapped ? *address.embedded_ipv4() : address;
  if (reached.is_v4() && (reached.bytes()[0] == 127 || reached.v4_value() == 0)) return true;
  // :: and ::1.
  if (reached.is_v6() && std::all_of(bytes.begin(), bytes.begin() + 15, [](auto b) { return b == 0; }) && bytes[15] <= 1) {
    return true;
  }
  return own(reached);
}

std::string fake_address_probe_name() {
  return fmt::format("vozev-{}.com", base::to_hex(base::random_bytes(8)));
}

bool answer_shows_fake_addresses(std::span<const base::IpAddress> answer) {
  if (answer.empty()) return false;
  for (const auto& address : answer) {
    if (!address.is_v4() || !base::is_benchmarking_ipv4(address)) return false;
  }
  return true;
}

std::optional<bool> FakeIpVerdict::fresh(Clock::time_point now) {
  auto slot = slot_.lock();
  if (!*slot) return std::nullopt;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - (*slot)->first);
  auto reuse = std::chrono::duration_cast<std::chrono::seconds>(kFakeAddressVerdictReuse.get());
  if (age < reuse) return (*slot)->second;
  return std::nullopt;
}

void FakeIpVerdict::store(bool resolver_gives_fake_addresses, Clock::time_point probe_end) {
  *slot_.lock() = std::make_pair(probe_end, resolver_gives_fake_addresses);
}

}  // namespace rorer_edazuri::browser_proxy
