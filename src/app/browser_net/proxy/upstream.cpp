#include "app/browser_net/proxy/upstream.h"

#include <algorithm>

#include "app/browser_net/proxy/proxy_handshake.h"
#include "app/browser_net/proxy/proxy_limits.h"
#include "app/browser_net/proxy/public_host.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/machine.h"

namespace rorer_edazuri::browser_proxy {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy";

// The first phase's end: the proxy's connection, and for a proxy on this machine the address the
// target's name was judged by, which it is handed instead of the name.
struct ReachedProxy {
  tcp::socket stream;
  std::optional<base::IpAddress> target_address;
};
using FirstPhase = std::variant<ReachedProxy, AttemptFailure>;

struct ProxyAuthority {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

std::optional<ProxyAuthority> split_authority(std::string_view authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = base::parse_u64(authority.substr(colon + 1));
  if (!port || *port > 65535) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return ProxyAuthority{std::string(host), static_cast<std::uint16_t>(*port)};
}

const std::string& authority_of(const ProxyRoute& route) {
  static const std::string none;
  if (auto* http = std::get_if<HttpRoute>(&route)) return http->authority;
  if (auto* socks5 = std::get_if<Socks5Route>(&route)) return socks5->authority;
  if (auto* socks4 = std::get_if<Socks4Route>(&route)) return socks4->authority;
  return none;
}

// The address a proxy on this machine is handed for a target name whose lookup answered
// `judged`: the first the resolver gave, and for SOCKS4, which carries IPv4 alone, the first IPv4
// one. Nothing when SOCKS4 has none to carry.
std::optional<base::IpAddress> address_to_hand_over(const ProxyRoute& route, const Addresses& judged) {
  for (const auto& ip : judged) {
    if (ip.is_v4() || !std::holds_alternative<Socks4Route>(route)) return ip;
  }
  return std::nullopt;
}

// Whether a proxy at these addresses runs on this machine, the system asked at this moment. An
// address the system cannot tell about counts as this machine's: the side on which a name is never
// handed over unjudged.
bool proxy_on_this_machine(const std::vector<SocketAddress>& proxy_addresses) {
  const OwnAddressCheck own = [](const base::IpAddress& ip) { return platform::is_own_address(ip).value_or(true); };
  return std::any_of(proxy_addresses.begin(), proxy_addresses.end(),
                     [&](const SocketAddress& address) { return is_on_this_machine(address.ip, own); });
}

// Target screening, the proxy's addresses and the connection to the proxy.
awaitable<FirstPhase> reach_proxy(ProxyCore& core, LookupShare& lookups, const ProxyRoute& route,
                                  const base::UrlHost& target, std::uint16_t port, Clock::time_point deadline) {
  Addresses judged;
  const bool named = target.kind() == base::UrlHost::Kind::Domain;
  if (named) {
    auto screening_end = std::min(deadline, Clock::now() + kTargetScreeningLimit.get());
    auto answer = co_await core.lookup(lookups, target.name(), port, screening_end);
    // A name the local resolver cannot answer may still go to a proxy on another machine, which may
    // know it (see below for one on this machine).
    if (answer && answer->ok()) {
      if (co_await core.refuse_private_addresses(lookups, answer->value())) co_return AttemptFailure::Refused;
      judged = std::move(answer->value());
    }
  }
  auto authority = split_authority(authority_of(route));
  if (!authority) co_return AttemptFailure::TryNext;
  std::vector<SocketAddress> proxy_addresses;
  if (auto literal = base::IpAddress::parse(authority->host)) {
    proxy_addresses.push_back({*literal, authority->port});
  } else {
    auto answer = co_await core.lookup(lookups, authority->host, authority->port, deadline);
    if (!answer || !answer->ok()) co_return AttemptFailure::TryNext;
    for (const auto& ip : answer->value()) proxy_addresses.push_back({ip, authority->port});
  }
  std::optional<base::IpAddress> target_address;
  if (named && proxy_on_this_machine(proxy_addresses)) {
    // The name itself would be resolved again on this machine, where the next answer may be a
    // loopback address: one that failed (or answered nothing) here, and then answers, would lead
    // the proxy where the shell never looked.
    if (judged.empty()) {
      log::info(kLogTarget, "browser proxy did not hand {} to the proxy at {} on this machine: the name did not resolve",
                target.name(), authority_of(route));
      co_return AttemptFailure::Unresolved;
    }
    target_address = address_to_hand_over(route, judged);
    if (!target_address) co_return AttemptFailure::Failed;
  }
  auto stream = co_await core.connect_addresses(std::move(proxy_addresses));
  if (!stream) co_return AttemptFailure::TryNext;
  co_return ReachedProxy{std::move(*stream), target_address};
}

awaitable<AttemptOutcome> http_connect(ReachedProxy reached, const HttpRoute& route, const ProxyRequestHead& head) {
  tcp::socket& stream = reached.stream;
  // A plain request goes to the proxy in absolute form later; nothing is exchanged here.
  if (!head.is_connect()) co_return UpstreamConnection{std::move(stream), {}, reached.target_address};
  const std::string named = fmt::format("{}:{}", head.host, head.port);
  const std::string target =
      reached.target_address ? target_text(base::UrlHost::address(*reached.target_address), head.port) : named;
  if (!co_await write_all(stream, http_connect_request(target, named, route.authorization))) {
    co_return AttemptFailure::Failed;
  }
  auto answer = co_await read_head(stream);
  if (!answer) co_return AttemptFailure::Failed;
  std::string status = http_answer_status(answer->text);
  if (!http_status_opens_tunnel(status)) {
    log::info(kLogTarget, "system proxy answered {} for {}", status, named);
    co_return AttemptFailure::Failed;
  }
  co_return UpstreamConnection{std::move(stream), std::move(answer->rest), reached.target_address};
}

awaitable<AttemptOutcome> socks5_connect(tcp::socket stream, const Socks5Route& route, const base::UrlHost& target,
                                         std::uint16_t port) {
  if (!co_await write_all(stream, socks5::greeting(route.credentials.has_value()))) co_return AttemptFailure::Failed;
  auto choice = co_await read_exact(stream, 2);
  if (!choice || (*choice)[0] != socks5::kVersion) co_return AttemptFailure::Failed;
  auto method = static_cast<std::uint8_t>((*choice)[1]);
  if (method == socks5::kUserPassword) {
    if (!route.credentials) co_return AttemptFailure::Failed;
    auto message = socks5::password_message(*route.credentials);
    if (!message || !co_await write_all(stream, *message)) co_return AttemptFailure::Failed;
    auto status = co_await read_exact(stream, 2);
    if (!status || (*status)[1] != 0) co_return AttemptFailure::Failed;
  } else if (method != socks5::kNoAuthentication) {
    co_return AttemptFailure::Failed;
  }
  auto request = socks5::connect_request(target, port);
  if (!request || !co_await write_all(stream, *request)) co_return AttemptFailure::Failed;
  auto reply = co_await read_exact(stream, socks5::kReplyHeadSize);
  if (!reply) co_return AttemptFailure::Failed;
  if ((*reply)[0] != socks5::kVersion || (*reply)[1] != 0) {
    log::info(kLogTarget, "SOCKS proxy answered {} for {}", static_cast<unsigned>(static_cast<std::uint8_t>((*reply)[1])),
              target_text(target, port));
    co_return AttemptFailure::Failed;
  }
  auto type = static_cast<std::uint8_t>((*reply)[3]);
  std::uint8_t name_length = 0;
  if (type == socks5::kAddressName) {
    auto length = co_await read_exact(stream, 1);
    if (!length) co_return AttemptFailure::Failed;
    name_length = static_cast<std::uint8_t>((*length)[0]);
  }
  auto bound = socks5::bound_address_size(type, name_length);
  if (!bound || !co_await read_exact(stream, *bound)) co_return AttemptFailure::Failed;
  co_return UpstreamConnection{std::move(stream), {}};
}

awaitable<AttemptOutcome> socks4_connect(tcp::socket stream, const base::UrlHost& target, std::uint16_t port) {
  auto request = socks4::connect_request(target, port);
  if (!request || !co_await write_all(stream, *request)) co_return AttemptFailure::Failed;
  auto reply = co_await read_exact(stream, socks4::kReplySize);
  if (!reply) co_return AttemptFailure::Failed;
  auto code = static_cast<std::uint8_t>((*reply)[1]);
  if (code != socks4::kGranted) {
    log::info(kLogTarget, "SOCKS4 proxy answered {} for {}", static_cast<unsigned>(code), target_text(target, port));
    co_return AttemptFailure::Failed;
  }
  co_return UpstreamConnection{std::move(stream), {}};
}

awaitable<AttemptOutcome> handshake(ReachedProxy reached, const ProxyRoute& route, const base::UrlHost& target,
                                    const ProxyRequestHead& head) {
  // A SOCKS proxy is asked for the address the name was judged by where it is to be handed one.
  const base::UrlHost asked = reached.target_address ? base::UrlHost::address(*reached.target_address) : target;
  // Each result is named before it is returned: g++ 12 mishandles the temporaries of an awaited
  // expression inside a return.
  AttemptOutcome outcome = AttemptFailure::Failed;
  if (auto* http = std::get_if<HttpRoute>(&route)) {
    outcome = co_await http_connect(std::move(reached), *http, head);
  } else if (auto* socks5 = std::get_if<Socks5Route>(&route)) {
    outcome = co_await socks5_connect(std::move(reached.stream), *socks5, asked, head.port);
  } else if (std::holds_alternative<Socks4Route>(route)) {
    outcome = co_await socks4_connect(std::move(reached.stream), asked, head.port);
  }
  co_return outcome;
}

}  // namespace

awaitable<std::optional<RawHead>> read_head(tcp::socket& stream) {
  std::vector<char> chunk(kHeadReadSize);
  co_return co_await read_head(stream, chunk);
}

awaitable<std::optional<RawHead>> read_head(tcp::socket& stream, std::span<char> chunk) {
  HeadBuffer buffer;
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(chunk.data(), chunk.size()), use_tuple);
    if (error || n == 0) co_return std::nullopt;
    buffer.append(std::string_view(chunk.data(), n));
    switch (buffer.state()) {
      case HeadBuffer::State::complete:
        co_return buffer.take();
      case HeadBuffer::State::need_more:
        continue;
      case HeadBuffer::State::too_large:
        co_return std::nullopt;
    }
  }
}

awaitable<std::optional<std::string>> read_exact(tcp::socket& stream, std::size_t size) {
  std::string bytes(size, '\0');
  auto [error, n] = co_await asio::async_read(stream, asio::buffer(bytes), use_tuple);
  if (error || n != size) co_return std::nullopt;
  co_return bytes;
}

awaitable<bool> write_all(tcp::socket& stream, std::string_view bytes) {
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return !error && n == bytes.size();
}

awaitable<void> answer_and_linger(tcp::socket& stream, std::string_view status) {
  auto answer_and_drain = [](tcp::socket& s, std::string_view status) -> awaitable<bool> {
    const std::string answer = local_answer(status);
    if (!co_await write_all(s, answer)) co_return false;
    asio::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[kHeadReadSize];
    for (;;) {
      auto [error, n] = co_await s.async_read_some(asio::buffer(sink), use_tuple);
      if (error) co_return true;
    }
  };
  co_await within(Clock::now() + kRefusalLingerLimit.get(), answer_and_drain(stream, status));
}

awaitable<AttemptOutcome> connect_upstream(ProxyCore& core, LookupShare& lookups, const ProxyRoute& route,
                                           const ProxyRequestHead& head) {
  auto checked = parse_public_host(head.host);
  if (auto* refusal = std::get_if<HostRefusal>(&checked)) {
    co_return *refusal == HostRefusal::Local ? AttemptFailure::Refused : AttemptFailure::Failed;
  }
  const auto& target = std::get<base::UrlHost>(checked);
  auto deadline = Clock::now() + kUpstreamAttemptLimit.get();
  auto reached = co_await within(deadline, reach_proxy(core, lookups, route, target, head.port, deadline));
  if (!reached) co_return AttemptFailure::TryNext;
  if (auto* failure = std::get_if<AttemptFailure>(&*reached)) co_return *failure;
  auto done = co_await within(deadline, handshake(std::move(std::get<ReachedProxy>(*reached)), route, target, head));
  if (!done) co_return AttemptFailure::Failed;
  co_return std::move(*done);
}

}  // namespace rorer_edazuri::browser_proxy
