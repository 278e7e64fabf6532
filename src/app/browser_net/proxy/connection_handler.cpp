#include "app/browser_net/proxy/connection_handler.h"

#include "app/browser_net/proxy/address_screening.h"
#include "app/browser_net/proxy/body_framing.h"
#include "app/browser_net/pac/pac_limits.h"
#include "app/browser_net/proxy/proxy_limits.h"
#include "app/browser_net/proxy/proxy_route.h"
#include "app/browser_net/proxy/public_host.h"
#include "app/browser_net/proxy/relay.h"
#include "app/browser_net/proxy/upstream.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/descriptor_limit.h"

namespace rorer_edazuri::browser_proxy {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy";

// What the reading inside an early-answered CONNECT to port 80 came to.
struct TunnelRead {
  enum class Kind { closed, raw, converted } kind = Kind::closed;
  std::string bytes;                     // raw: every byte read; converted: bytes past the inner head
  std::optional<ProxyRequestHead> head;  // converted: the inner request
};

// Reads the request inside a CONNECT to port 80 that was answered at once. A plain request whose
// method is in upper-case letters and whose target starts with "/" is rewritten to absolute form
// and read like a proxied request; anything else (TLS, an Upgrade, a head that does not convert)
// is tunnelled raw.
awaitable<TunnelRead> read_tunnel_request_now(tcp::socket& browser, const ProxyRequestHead& connect) {
  std::string buffer;
  char chunk[kHeadReadSize];
  auto raw = [&buffer] { return TunnelRead{TunnelRead::Kind::raw, buffer, std::nullopt}; };
  for (;;) {
    auto [error, n] = co_await browser.async_read_some(asio::buffer(chunk), use_tuple);
    if (error || n == 0) co_return TunnelRead{};
    buffer.append(chunk, n);
    std::size_t letters = 0;
    while (letters < buffer.size() && buffer[letters] >= 'A' && buffer[letters] <= 'Z') ++letters;
    if (letters == buffer.size() && letters < kTunnelMethodLetters) continue;
    if (letters == 0 || buffer.size() < letters + 2 || buffer[letters] != ' ' || buffer[letters + 1] != '/') {
      co_return raw();
    }
    if (buffer.size() < 4) continue;
    auto end = find_head_end(buffer);
    if (!end) {
      if (buffer.size() > kHeadBufferLimit) co_return TunnelRead{};
      continue;
    }
    std::string_view inner(buffer.data(), *end);
    for (std::string_view rest = inner; !rest.empty();) {
      auto line_end = rest.find("\r\n");
      if (base::starts_with_ignore_ascii_case(rest.substr(0, line_end), "upgrade:")) co_return raw();
      rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    }
    auto space = inner.find(' ');
    std::string absolute = fmt::format("{} http://{}:{}{}", inner.substr(0, space), connect.host, connect.port,
                                       inner.substr(space + 1));
    auto parsed = parse_request_head(absolute);
    if (!parsed || parsed->host != connect.host || parsed->port != connect.port) co_return raw();
    co_return TunnelRead{TunnelRead::Kind::converted, buffer.substr(*end), std::move(parsed)};
  }
}

// The same by `deadline`, or closed.
awaitable<TunnelRead> read_tunnel_request(tcp::socket& browser, const ProxyRequestHead& connect,
                                          Clock::time_point deadline) {
  SocketDeadline limit(browser, deadline);
  auto read = co_await read_tunnel_request_now(browser, connect);
  co_return limit.passed() ? TunnelRead{} : std::move(read);
}

// The browser's request head, read through a buffer of the lane's. Nothing when the browser
// ended or sent no valid head, or `deadline` passed first.
awaitable<std::optional<RawHead>> read_request_head(tcp::socket& browser, RelayBuffers& buffers,
                                                    Clock::time_point deadline) {
  auto lease = buffers.take();
  SocketDeadline limit(browser, deadline);
  auto read = co_await read_head(browser, lease.bytes().first(kHeadReadSize));
  co_return limit.passed() ? std::nullopt : std::move(read);
}

// The granted local origin's addresses when the request is for exactly that origin.
std::optional<std::vector<SocketAddress>> granted_addresses(const std::optional<base::UrlOrigin>& origin,
                                                            const ProxyRequestHead& head) {
  if (!origin || origin->is_opaque() || origin->effective_port() != head.port) return std::nullopt;
  if (origin->host().serialize() != head.host) return std::nullopt;
  auto host = base::parse_url_host(head.host, true);
  if (!host) return std::nullopt;
  if (host->is_address()) return std::vector<SocketAddress>{{host->ip(), head.port}};
  if (host->kind() != base::UrlHost::Kind::Domain) return std::nullopt;
  return std::vector<SocketAddress>{{base::IpAddress::v4(127, 0, 0, 1), head.port},
                                    {base::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 1}), head.port}};
}

// One direct attempt, all of it by `deadline`: the lookup and the connections keep to it
// themselves, so only a probe for fake addresses (rare) is raced against it.
awaitable<AttemptOutcome> direct_attempt(ProxyCore& core, LookupShare& lookups, const ProxyRequestHead& head,
                                         Clock::time_point deadline) {
  auto checked = parse_public_host(head.host);
  if (auto* refusal = std::get_if<HostRefusal>(&checked)) {
    co_return *refusal == HostRefusal::Local ? AttemptFailure::Refused : AttemptFailure::Failed;
  }
  const auto& host = std::get<base::UrlHost>(checked);
  Addresses addresses;
  if (host.is_address()) {
    addresses.push_back(host.ip());
  } else {
    auto answer = co_await core.lookup(lookups, host.name(), head.port, deadline);
    if (!answer || !answer->ok()) co_return AttemptFailure::Failed;
    addresses = std::move(answer->value());
  }
  switch (screen_addresses(addresses)) {
    case ScreeningPass::refuse:
      co_return AttemptFailure::Refused;
    case ScreeningPass::allow:
      break;
    case ScreeningPass::needs_verdict: {
      auto refused = co_await within(deadline, core.refuse_private_addresses(lookups, addresses));
      if (!refused) co_return AttemptFailure::Failed;
      if (*refused) co_return AttemptFailure::Refused;
    }
  }
  std::vector<SocketAddress> targets;
  for (const auto& ip : addresses) targets.push_back({ip, head.port});
  auto stream = co_await core.connect_addresses(std::move(targets), deadline);
  if (!stream) co_return AttemptFailure::Failed;
  co_return UpstreamConnection{std::move(*stream), {}};
}

// The answer to a request no route carried. One that failed while the shell had no descriptor
// free (for a lookup's socket or the upstream's) was not carried for want of one, which the
// browser is told: it may try again shortly, the target is not at fault.
std::string failure_answer(AttemptFailure failure, const ProxyRequestHead& head) {
  if (failure == AttemptFailure::Refused) {
    log::info(kLogTarget, "browser proxy refused private host {}", head.host);
    return local_answer(kForbidden);
  }
  if (platform::descriptor_table_full()) return local_answer(kServiceUnavailable);
  if (failure == AttemptFailure::Unresolved) {
    return local_answer(kBadGateway, fmt::format("The name {} could not be resolved on this computer, and the shell "
                                                 "does not send a name it could not check to a proxy running on this "
                                                 "computer. Check the address and this computer's network settings, "
                                                 "then try again.",
                                                 head.host));
  }
  return local_answer(kBadGateway);
}

awaitable<void> answer_locally(tcp::socket& browser, std::string_view status) {
  // Whether the answer could be written does not matter: the connection closes either way.
  const std::string answer = local_answer(status);
  co_await write_all(browser, answer);
}

}  // namespace

// GCC 12 may take the frame Asio allocates for this coroutine (aligned_alloc inside Asio's own
// operator new) and Asio's matching operator delete on the path where the start fails for a
// mismatch, depending on what it chooses to inline here: the pair is Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> handle_connection(ProxyCore& core, LaneResources& lane, ListenerShares& shares, tcp::socket browser,
                                  SystemProxyConfig settings, std::optional<base::UrlOrigin> granted_origin,
                                  asio::cancellation_signal& cut) {
  core.note_automatic_settings(settings.automatic);
  // A. The request head, within the head limit from the start of the connection.
  auto read = co_await read_request_head(browser, lane.buffers, Clock::now() + kRequestHeadLimit.get());
  if (!read) co_return;
  RawHead raw = std::move(*read);
  auto parsed = parse_request_head(raw.text);
  if (!parsed) {
    log::info(kLogTarget, "browser proxy answered 400: the request's head is not one it can forward unchanged in meaning");
    co_await answer_locally(browser, kBadRequest);
    co_return;
  }
  ProxyRequestHead head = std::move(*parsed);
  std::string leftover = std::move(raw.rest);
  bool answered = false;

  // B. A CONNECT to port 80 of a public host is answered at once; the plain request inside it
  // is then handled as if it had been sent to the proxy in absolute form.
  if (head.is_connect() && head.port == 80 && leftover.empty() &&
      std::holds_alternative<base::UrlHost>(parse_public_host(head.host))) {
    if (!co_await write_all(browser, kTunnelEstablished)) co_return;
    answered = true;
    auto inner = co_await read_tunnel_request(browser, head, Clock::now() + kTunnelRequestLimit.get());
    if (inner.kind == TunnelRead::Kind::closed) co_return;
    if (inner.kind == TunnelRead::Kind::converted) {
      head = std::move(*inner.head);
      leftover = std::move(inner.bytes);
    } else {
      head.plain_tunnel = inner.bytes.front() != '\x16';  // 0x16 starts a TLS handshake record
      leftover = std::move(inner.bytes);
    }
  }

  // A plain request's body must have a framing the relay can follow, or its end is unknown.
  std::optional<BodyFraming> framing;
  if (!head.is_connect()) {
    framing = BodyFraming::from_headers(head.version, head.headers);
    if (!framing) {
      log::info(kLogTarget, "browser proxy answered 400: the request's body has no framing it can follow");
      co_await answer_locally(browser, kBadRequest);
      co_return;
    }
  }

  // C, D and E: the granted local origin, else the routes in their order, for as long as the
  // browser waits for them: one that leaves takes the connection's lookups, its place in their
  // line and its descriptor along at once.
  std::optional<WaitingConnections::Watch> waiting(std::in_place, *lane.waiting, browser, cut);
  std::optional<UpstreamConnection> connected;
  AttemptFailure failure = AttemptFailure::Failed;
  ProxyRoute last_route = DirectRoute{};
  if (auto local = granted_addresses(granted_origin, head)) {
    auto stream = co_await core.connect_addresses(std::move(*local));
    if (stream) connected = UpstreamConnection{std::move(*stream), {}};
  } else {
    std::optional<std::vector<ProxyRoute>> chosen;
    // The automatic configuration decides when it is asked for, no proxy variable names a proxy
    // for the request, NO_PROXY leaves its host alone, and it answers in time; a failing or slow
    // configuration leaves the choice to the rule sets, it does not fail the request.
    if (settings.consults_automatic(route_scheme(head), head.host)) {
      chosen = co_await core.resolve_pac(pac_url(head), settings.automatic->auto_config_url,
                                         settings.automatic->auto_detect, Clock::now() + pac::kPacWaitLimit.get());
    }
    // An empty list (an answer, or a proxy in the settings, with nothing the shell can use) leaves
    // no route to try and the request fails.
    std::vector<ProxyRoute> routes = chosen ? std::move(*chosen) : routes_from_rule_sets(settings, head);
    for (auto& route : routes) {
      AttemptOutcome outcome = AttemptFailure::Failed;
      if (std::holds_alternative<DirectRoute>(route)) {
        outcome = co_await direct_attempt(core, shares.lookups, head, Clock::now() + kDirectAttemptLimit.get());
      } else {
        outcome = co_await connect_upstream(core, shares.lookups, route, head);
      }
      last_route = route;
      if (auto* done = std::get_if<UpstreamConnection>(&outcome)) {
        connected = std::move(*done);
        break;
      }
      failure = std::get<AttemptFailure>(outcome);
      if (failure != AttemptFailure::TryNext && failure != AttemptFailure::Unresolved) break;
    }
  }
  waiting.reset();

  // F. The outcome.
  if (!connected) {
    // Whether the answer could be written does not matter: the connection closes either way.
    co_await write_all(browser, failure_answer(failure, head));
    co_return;
  }
  RelayInput relay{std::move(head), std::move(leftover), answered, std::move(last_route), framing};
  co_await forward_and_relay(std::move(browser), std::move(*connected), std::move(relay), core.descriptors(), lane.buffers);
}

#pragma GCC diagnostic pop

}  // namespace rorer_edazuri::browser_proxy
