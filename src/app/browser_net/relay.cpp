#include "app/browser_net/relay.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "app/browser_net/proxy_limits.h"
#include "platform/splice_pipe.h"

namespace rorer_edazuri::browser_proxy {

namespace {

// What the answer direction tells the request direction of a plain request: whether the
// upstream switched protocols for an Upgrade request. The request direction waits on `wake` until
// `decided`.
struct UpgradeGate {
  UpgradeGate(const asio::any_io_executor& executor, bool requested)
      : wake(executor, Clock::time_point::max()), requested(requested), decided(!requested) {}
  asio::steady_timer wake;
  bool requested;
  bool decided;
  bool upgraded = false;
  std::string first_bytes;

  void decide(bool switched) {
    decided = true;
    upgraded = switched;
    wake.cancel();
  }
  // "HTTP/1.x 101" at the start of the answer.
  void observe(std::string_view bytes) {
    if (decided) return;
    first_bytes.append(bytes.substr(0, 12 - std::min<std::size_t>(12, first_bytes.size())));
    if (first_bytes.size() < 12) return;
    decide(first_bytes.starts_with("HTTP/1.") && first_bytes[8] == ' ' && first_bytes.substr(9, 3) == "101");
  }
};

// Ends the relay of a plain request once its answer has ended.
struct AnswerEnded {};
// Ends the relay when the browser has gone before the upstream said anything: a page that
// aborted a request to a server that never answers would otherwise leave the upstream
// connection open for as long as that server likes.
struct BrowserLeft {};

// What both directions of one relay know; they run on one strand.
struct RelayState {
  bool upstream_spoke = false;  // a byte has come from the upstream: an answer has begun
};

// The browser's stream ended. Once the upstream has spoken the other direction goes on (a
// browser may half-close and still read); before that there is nobody left to answer.
void browser_ended(const RelayState& state) {
  if (!state.upstream_spoke) throw BrowserLeft();
}

void shut_down_sending(tcp::socket& socket) {
  asio::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  if (error) throw asio::system_error(error);
}

// Copies until `from` ends, then ends `to`'s sending side. Errors end the relay by throwing.
// `from_upstream` tells the direction. With `answer_gate` this is the answer to a plain request:
// its end is the end of the connection, unless the request was upgraded into a tunnel.
awaitable<void> pump(tcp::socket& from, tcp::socket& to, RelayState& state, bool from_upstream,
                     UpgradeGate* answer_gate) {
  char buffer[kRelayBufferSize];
  for (;;) {
    auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (error == asio::error::eof) break;
    if (error) throw asio::system_error(error);
    if (from_upstream) state.upstream_spoke = true;
    if (answer_gate) answer_gate->observe(std::string_view(buffer, n));
    co_await asio::async_write(to, asio::buffer(buffer, n), asio::use_awaitable);
  }
  if (!from_upstream) browser_ended(state);
  if (answer_gate && !answer_gate->decided) answer_gate->decide(false);
  shut_down_sending(to);
  // The answer is over: the browser's side ends with it, whatever it still sends.
  if (answer_gate && !answer_gate->upgraded) throw AnswerEnded();
}

// The same for a tunnel, whose bytes are never looked at: they go from socket to socket through
// a kernel pipe, without a copy through this process. Where no pipe can be had (or the proxy's
// share of descriptors has no room for one, or the user's pipe budget only allows a shrunken
// pipe), the bytes are copied.
awaitable<void> splice_pump(tcp::socket& from, tcp::socket& to, RelayState& state, bool from_upstream,
                            DescriptorBudget& descriptors) {
  auto claim = descriptors.claim(kSplicePipeDescriptors);
  std::optional<platform::SplicePipe> pipe;
  if (claim) {
    auto made = platform::SplicePipe::create(kSplicePipeSize);
    if (made) pipe.emplace(std::move(made).value());
  }
  if (!pipe) {
    co_await pump(from, to, state, from_upstream, nullptr);
    co_return;
  }
  auto fail = [](int error) { throw asio::system_error(asio::error_code(error, asio::system_category())); };
  for (;;) {
    auto filled = pipe->fill_from(from.native_handle());
    if (filled.step == platform::SplicePipe::Step::ended) break;
    if (filled.step == platform::SplicePipe::Step::failed) fail(filled.error);
    if (filled.step == platform::SplicePipe::Step::would_block) {
      co_await from.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      continue;
    }
    if (from_upstream) state.upstream_spoke = true;
    while (pipe->buffered() > 0) {
      auto drained = pipe->drain_to(to.native_handle());
      if (drained.step == platform::SplicePipe::Step::failed) fail(drained.error);
      if (drained.step == platform::SplicePipe::Step::would_block) {
        co_await to.async_wait(tcp::socket::wait_write, asio::use_awaitable);
      }
    }
  }
  if (!from_upstream) browser_ended(state);
  shut_down_sending(to);
}

// The browser's side of a plain request: its body, then nothing more, unless the request was an
// Upgrade that the upstream accepted, which then goes on as a raw tunnel.
awaitable<void> pump_request(tcp::socket& browser, tcp::socket& upstream, BodyFraming framing, std::string extra,
                             UpgradeGate& gate, const RelayState& state) {
  char buffer[kRelayBufferSize];
  while (!framing.done()) {
    auto [error, n] = co_await browser.async_read_some(asio::buffer(buffer), use_tuple);
    if (error == asio::error::eof) {
      browser_ended(state);
      co_return;  // the body was cut short; the answer that has begun goes on
    }
    if (error) throw asio::system_error(error);
    std::size_t body = framing.take(std::string_view(buffer, n));
    co_await asio::async_write(upstream, asio::buffer(buffer, body), asio::use_awaitable);
    if (framing.done()) extra.assign(buffer + body, n - body);
  }
  // Past the body. Without an accepted Upgrade, more bytes mean a second request on this
  // connection: the connection ends instead of carrying it.
  for (;;) {
    if (extra.empty()) {
      auto [error, n] = co_await browser.async_read_some(asio::buffer(buffer), use_tuple);
      if (error == asio::error::eof) {
        browser_ended(state);
        break;
      }
      if (error) throw asio::system_error(error);
      extra.assign(buffer, n);
    }
    // Stray line ends after a body are an old client habit, not a request.
    if (!gate.requested && extra.find_first_not_of("\r\n") == std::string::npos) {
      extra.clear();
      continue;
    }
    if (!gate.decided) co_await gate.wake.async_wait(use_tuple);
    if (!gate.upgraded) throw asio::system_error(asio::error::connection_aborted);
    co_await asio::async_write(upstream, asio::buffer(extra), asio::use_awaitable);
    extra.clear();
  }
  if (!gate.decided) co_await gate.wake.async_wait(use_tuple);
  if (gate.upgraded) shut_down_sending(upstream);
}

std::string path_and_after(const base::Url& url) {
  const std::string href = url.href();
  // http URLs always have a path that starts with "/" after the authority, and neither the
  // authority's user part nor its host can hold a "/".
  auto path = href.find('/', url.scheme().size() + 3);
  return path == std::string::npos ? href : href.substr(path);
}

}  // namespace

std::string upstream_request_head(const ProxyRequestHead& head, const ProxyRoute& route) {
  const auto* http = std::get_if<HttpRoute>(&route);
  std::string text = *head.method;
  text += ' ';
  text += http ? head.url->href() : path_and_after(*head.url);
  text += ' ';
  text += head.version;
  text += "\r\n";
  text += head.headers;
  if (http && http->authorization) {
    text += "Proxy-Authorization: ";
    text += *http->authorization;
    text += "\r\n";
  }
  text += head.upgrade ? "Connection: Upgrade\r\n\r\n" : "Connection: close\r\n\r\n";
  return text;
}

awaitable<void> forward_and_relay(tcp::socket browser, UpstreamConnection upstream, RelayInput input,
                                  DescriptorBudget& descriptors) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket& server = upstream.stream;
  // Idle connections stay open (a quiet WebSocket is legitimate), but a peer that vanished is
  // found by the keep-alive probes.
  asio::error_code ignored;
  browser.set_option(asio::socket_base::keep_alive(true), ignored);
  server.set_option(asio::socket_base::keep_alive(true), ignored);
  // The relay passes on what it read at once; holding small writes back for coalescing would
  // only add a round trip to every answer.
  browser.set_option(tcp::no_delay(true), ignored);
  server.set_option(tcp::no_delay(true), ignored);

  std::string to_browser;
  std::string to_server;
  std::string extra;
  std::optional<BodyFraming> framing = input.framing;
  if (!input.head.is_connect()) {
    to_server = upstream_request_head(input.head, input.route);
    std::size_t body = framing->take(input.leftover);
    to_server.append(input.leftover, 0, body);
    // What followed the body in the first reads goes on only for an Upgrade that is accepted.
    extra = input.leftover.substr(body);
  } else {
    if (!input.answered) to_browser = kTunnelEstablished;
    to_server = std::move(input.leftover);
  }
  to_browser += upstream.early_bytes;
  if (!to_server.empty() && !co_await write_all(server, to_server)) co_return;
  if (!to_browser.empty() && !co_await write_all(browser, to_browser)) co_return;

  RelayState state;
  state.upstream_spoke = !upstream.early_bytes.empty();
  try {
    if (input.head.is_connect()) {
      browser.native_non_blocking(true);
      server.native_non_blocking(true);
      co_await (splice_pump(browser, server, state, false, descriptors) &&
                splice_pump(server, browser, state, true, descriptors));
    } else {
      UpgradeGate gate(co_await asio::this_coro::executor, input.head.upgrade);
      co_await (pump_request(browser, server, *framing, std::move(extra), gate, state) &&
                pump(server, browser, state, true, &gate));
    }
  } catch (const AnswerEnded&) {
  } catch (const BrowserLeft&) {
  } catch (const std::exception&) {
    // A failed read, write or shutdown ends the relay at once; nothing is reported.
  }
}

}  // namespace rorer_edazuri::browser_proxy
