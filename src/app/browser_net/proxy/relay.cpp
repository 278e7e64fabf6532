#include "app/browser_net/proxy/relay.h"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>

#include "app/browser_net/proxy/proxy_limits.h"
#include "base/log.h"
#include "platform/splice_pipe.h"

namespace rorer_edazuri::browser_proxy {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy";

void note_broken_body() {
  log::info(kLogTarget, "browser proxy answered 400: a chunked request body broke its framing; nothing of the broken part went upstream");
}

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

// What both directions of one relay share; they never run at once.
struct RelayState {
  RelayState(tcp::socket& browser, tcp::socket& server, RelayBuffers& buffers)
      : browser(browser), server(server), buffers(buffers) {}
  tcp::socket& browser;
  tcp::socket& server;
  RelayBuffers& buffers;
  UpgradeGate* gate = nullptr;  // plain requests only
  bool upstream_spoke = false;  // a byte has come from the upstream: an answer has begun
  bool over = false;            // the relay has ended; each direction stops at its next step

  // Ends the relay at once: whatever either direction waits for is cancelled, and each returns
  // when it sees `over`. A failed read, write or shutdown ends it so, as does the end of a plain
  // request's answer.
  void end() {
    if (over) return;
    over = true;
    asio::error_code ignored;
    browser.cancel(ignored);
    server.cancel(ignored);
    if (gate) gate->wake.cancel();
  }

  // Whether a direction stops after a step that gave `error`: the relay has ended, or the step
  // failed, which ends it. The end of a stream is no failure; each direction tells it apart.
  bool stops(const asio::error_code& error) {
    if (error && error != asio::error::eof) end();
    return over;
  }
};

// The browser's stream ended. A tunnel or an upgraded connection goes on once the upstream has
// spoken (a client may half-close and still read). Otherwise the page has left: before any answer
// byte there is nobody left to answer, and a plain request's answer has nobody left to read it. A
// page that aborted a request to a server that never answers, or that stalls halfway, would
// otherwise leave the upstream connection open for as long as that server likes.
void browser_ended(RelayState& state) {
  const bool plain_answer = state.gate != nullptr && !state.gate->upgraded;
  if (!state.upstream_spoke || plain_answer) state.end();
}

// Ends `to`'s sending side after its source ended; a failure ends the relay.
void pass_on_the_end(RelayState& state, tcp::socket& to) {
  asio::error_code error;
  to.shutdown(tcp::socket::shutdown_send, error);
  if (error) state.end();
}

// Copies until `from` ends, then ends `to`'s sending side. `from_upstream` tells the direction.
// With `answer_gate` this is the answer to a plain request: its end is the end of the connection,
// unless the request was upgraded into a tunnel.
awaitable<void> pump(tcp::socket& from, tcp::socket& to, RelayState& state, bool from_upstream,
                     UpgradeGate* answer_gate) {
  auto lease = state.buffers.take();
  char* buffer = lease.bytes().data();
  for (;;) {
    auto [error, n] = co_await from.async_read_some(asio::buffer(buffer, lease.bytes().size()), use_tuple);
    if (state.stops(error)) co_return;
    if (error == asio::error::eof) break;
    if (from_upstream) state.upstream_spoke = true;
    if (answer_gate) answer_gate->observe(std::string_view(buffer, n));
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer, n), use_tuple);
    if (state.stops(write_error)) co_return;
  }
  if (!from_upstream) {
    browser_ended(state);
    if (state.over) co_return;
  }
  if (answer_gate && !answer_gate->decided) answer_gate->decide(false);
  pass_on_the_end(state, to);
  // The answer is over: the browser's side ends with it, whatever it still sends.
  if (answer_gate && !answer_gate->upgraded) state.end();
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
  for (;;) {
    auto filled = pipe->fill_from(from.native_handle());
    if (filled.step == platform::SplicePipe::Step::ended) break;
    if (filled.step == platform::SplicePipe::Step::failed) {
      state.end();
      co_return;
    }
    if (filled.step == platform::SplicePipe::Step::would_block) {
      auto [error] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
      if (state.stops(error)) co_return;
      continue;
    }
    if (from_upstream) state.upstream_spoke = true;
    while (pipe->buffered() > 0) {
      auto drained = pipe->drain_to(to.native_handle());
      if (drained.step == platform::SplicePipe::Step::failed) {
        state.end();
        co_return;
      }
      if (drained.step == platform::SplicePipe::Step::would_block) {
        auto [error] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
        if (state.stops(error)) co_return;
      }
    }
  }
  if (!from_upstream) {
    browser_ended(state);
    if (state.over) co_return;
  }
  pass_on_the_end(state, to);
}

// The browser's body broke its chunked coding. What went upstream before is a sound beginning of
// a body that now never ends, and the upstream connection ends with it, so the upstream cannot
// take it for a whole request. The browser is answered 400, unless the upstream has begun an
// answer of its own, which no second answer can follow: then both sides are simply cut.
awaitable<void> refuse_broken_body(RelayState& state) {
  note_broken_body();
  const bool answer_begun = state.upstream_spoke;
  state.end();
  asio::error_code ignored;
  state.server.close(ignored);
  if (!answer_begun) co_await answer_and_linger(state.browser, kBadRequest);
}

// The browser's side of a plain request: its body, then nothing more, unless the request was an
// Upgrade that the upstream accepted, which then goes on as a raw tunnel.
awaitable<void> pump_request(tcp::socket& browser, tcp::socket& upstream, BodyFraming framing, std::string extra,
                             UpgradeGate& gate, RelayState& state) {
  auto lease = state.buffers.take();
  char* buffer = lease.bytes().data();
  while (!framing.over()) {
    auto [error, n] = co_await browser.async_read_some(asio::buffer(buffer, lease.bytes().size()), use_tuple);
    if (state.stops(error)) co_return;
    if (error == asio::error::eof) {
      browser_ended(state);
      co_return;  // the body was cut short; the answer that has begun goes on
    }
    auto portion = framing.take(std::string_view(buffer, n));
    if (framing.broken()) {
      co_await refuse_broken_body(state);
      co_return;
    }
    const std::array<asio::const_buffer, 2> ready{asio::buffer(portion.held), asio::buffer(buffer, portion.ready)};
    auto [write_error, written] = co_await asio::async_write(upstream, ready, use_tuple);
    if (state.stops(write_error)) co_return;
    if (framing.done()) extra.assign(buffer + portion.body, n - portion.body);
  }
  // Past the body. Without an accepted Upgrade, more bytes mean a second request on this
  // connection: the connection ends instead of carrying it.
  for (;;) {
    if (extra.empty()) {
      auto [error, n] = co_await browser.async_read_some(asio::buffer(buffer, lease.bytes().size()), use_tuple);
      if (state.stops(error)) co_return;
      if (error == asio::error::eof) {
        browser_ended(state);
        if (state.over) co_return;
        break;
      }
      extra.assign(buffer, n);
    }
    // Stray line ends after a body are an old client habit, not a request.
    if (!gate.requested && extra.find_first_not_of("\r\n") == std::string::npos) {
      extra.clear();
      continue;
    }
    if (!gate.decided) co_await gate.wake.async_wait(use_tuple);
    if (state.over) co_return;
    if (!gate.upgraded) {
      state.end();
      co_return;
    }
    auto [write_error, written] = co_await asio::async_write(upstream, asio::buffer(extra), use_tuple);
    if (state.stops(write_error)) co_return;
    extra.clear();
  }
  if (!gate.decided) co_await gate.wake.async_wait(use_tuple);
  if (state.over) co_return;
  if (gate.upgraded) pass_on_the_end(state, upstream);
}

std::string path_and_after(const base::Url& url) {
  const std::string href = url.href();
  // http URLs always have a path that starts with "/" after the authority, and neither the
  // authority's user part nor its host can hold a "/".
  auto path = href.find('/', url.scheme().size() + 3);
  return path == std::string::npos ? href : href.substr(path);
}

// The absolute URL with `address` in place of its host.
std::string with_address(const base::Url& url, const base::IpAddress& address) {
  std::string text = url.scheme() + "://";
  if (url.has_credentials()) {
    text += url.username();
    if (!url.password().empty()) text += ":" + url.password();
    text += '@';
  }
  text += base::UrlHost::address(address).serialize();
  if (url.port()) text += ":" + std::to_string(*url.port());
  return text + path_and_after(url);
}

}  // namespace

std::string upstream_request_head(const ProxyRequestHead& head, const ProxyRoute& route,
                                  const std::optional<base::IpAddress>& target_address) {
  const auto* http = std::get_if<HttpRoute>(&route);
  std::string text = *head.method;
  text += ' ';
  if (!http) {
    text += path_and_after(*head.url);
  } else if (target_address) {
    text += with_address(*head.url, *target_address);
  } else {
    text += head.url->href();
  }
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
                                  DescriptorBudget& descriptors, RelayBuffers& buffers) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket& server = upstream.stream;
  // Idle connections stay open (a quiet WebSocket is legitimate), but a peer that vanished is
  // found by the keep-alive probes. The relay passes on what it read at once; holding small
  // writes back for coalescing would only add a round trip to every answer. The browser's side
  // has both from the listener it was accepted on.
  asio::error_code ignored;
  server.set_option(asio::socket_base::keep_alive(true), ignored);
  server.set_option(tcp::no_delay(true), ignored);

  std::string to_browser;
  std::string to_server;
  std::string extra;
  std::optional<BodyFraming> framing = input.framing;
  if (!input.head.is_connect()) {
    // The first take holds nothing back from earlier reads.
    auto portion = framing->take(input.leftover);
    if (framing->broken()) {
      // Nothing of the request has gone upstream yet, and nothing will.
      note_broken_body();
      co_await answer_and_linger(browser, kBadRequest);
      co_return;
    }
    to_server = upstream_request_head(input.head, input.route, upstream.target_address);
    to_server.append(input.leftover, 0, portion.ready);
    // What followed the body in the first reads goes on only for an Upgrade that is accepted.
    extra = input.leftover.substr(portion.body);
  } else {
    if (!input.answered) to_browser = kTunnelEstablished;
    to_server = std::move(input.leftover);
  }
  to_browser += upstream.early_bytes;
  if (!to_server.empty() && !co_await write_all(server, to_server)) co_return;
  if (!to_browser.empty() && !co_await write_all(browser, to_browser)) co_return;

  RelayState state(browser, server, buffers);
  state.upstream_spoke = !upstream.early_bytes.empty();
  // Either direction ends the relay by `state.end()`, never by throwing: ending every plain
  // request so would cost more than the rest of its relay.
  if (input.head.is_connect()) {
    browser.native_non_blocking(true, ignored);
    server.native_non_blocking(true, ignored);
    co_await (splice_pump(browser, server, state, false, descriptors) &&
              splice_pump(server, browser, state, true, descriptors));
  } else {
    UpgradeGate gate(co_await asio::this_coro::executor, input.head.upgrade);
    state.gate = &gate;
    co_await (pump_request(browser, server, *framing, std::move(extra), gate, state) &&
              pump(server, browser, state, true, &gate));
  }
}

}  // namespace rorer_edazuri::browser_proxy
