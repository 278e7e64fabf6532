// The browser proxy's costs: parsing a browser's request head, the peer-user lookup every
// accepted connection pays, one whole request through the proxy beside the same request sent
// directly, and a tunnel's throughput beside a direct stream.
//
// `bench_browser_net --serve` runs the proxy alone for the load tests of run_load.sh: it prints
// the shared listener's address and a tab listener's address, one a line, and serves until its
// standard input closes.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "app/browser_net/proxy/browser_proxy.h"
#include "app/browser_net/proxy/proxy_head.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "platform/loopback_connection.h"
#include "support/loopback_server.h"

namespace {

using namespace rorer_edazuri;

const std::string kChromiumHead =
    "GET http://example.com/assets/app.js?v=3 HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: */*\r\nReferer: http://example.com/\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: en-US,en;q=0.9\r\n"
    "Cookie: session=0123456789abcdef; theme=dark\r\n\r\n";

void BM_ParseRequestHead(benchmark::State& state) {
  for (auto _ : state) {
    auto head = browser_proxy::parse_request_head(kChromiumHead);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_ParseRequestHead);

void BM_PeerUserLookup(benchmark::State& state) {
  testkit::ScriptedPeer peer([](testkit::ScriptedPeer::Connection& c) { c.read_to_end(); });
  testkit::TcpClient client(peer.port());
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  // Asked as the accepting side asks: our end is the peer's port, the other end the client's.
  platform::Ipv4ConnectionEnds ends{INADDR_LOOPBACK, peer.port(), INADDR_LOOPBACK, ntohs(local.sin_port)};
  for (auto _ : state) {
    auto end = platform::connecting_end_of(ends);
    if (!end || !*end) state.SkipWithError("the connection was not found");
    benchmark::DoNotOptimize(end);
  }
}
BENCHMARK(BM_PeerUserLookup);

// One request on a new connection, read to its end, as a browser's request goes through the
// proxy (which closes every connection after its answer).
void one_request(benchmark::State& state, std::uint16_t port, const std::string& request) {
  testkit::TcpClient client(port);
  client.send(request);
  if (client.read_to_end().size() < 1024) state.SkipWithError("short answer");
}

// The origin answers one connection at a time on one thread, so that what is measured is the
// proxy and not a test peer's threads.
testkit::LoopbackServer::Handler one_kib() {
  return [](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", std::string(1024, 'x')); };
}

// The target is an address, as in the load runs, so no name lookup is part of the figure; the
// difference between the two benchmarks is what the proxy adds to one request.
void BM_OneRequestThroughProxy(benchmark::State& state) {
  testkit::LoopbackServer origin(one_kib());
  testkit::ProxyFixture fixture;
  fixture.route(testkit::ip("93.184.216.34"), origin.port());
  std::uint16_t proxy = fixture.public_port();
  for (auto _ : state) one_request(state, proxy, "GET http://93.184.216.34/1k HTTP/1.1\r\nHost: 93.184.216.34\r\n\r\n");
}
BENCHMARK(BM_OneRequestThroughProxy)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OneRequestDirect(benchmark::State& state) {
  testkit::LoopbackServer origin(one_kib());
  for (auto _ : state) one_request(state, origin.port(), "GET /1k HTTP/1.1\r\nHost: 93.184.216.34\r\n\r\n");
}
BENCHMARK(BM_OneRequestDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A stream of `bytes` from a sender through a CONNECT tunnel (or directly).
void stream(benchmark::State& state, bool through_proxy) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  testkit::ScriptedPeer source([total](testkit::ScriptedPeer::Connection& c) {
    std::string chunk(1 << 16, 's');
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) c.write(chunk);
  });
  testkit::ProxyFixture fixture;
  fixture.answer_name("stream.bench", {testkit::ip("93.184.216.35")});
  fixture.route(testkit::ip("93.184.216.35"), source.port());
  std::uint16_t proxy = fixture.public_port();
  for (auto _ : state) {
    testkit::TcpClient client(through_proxy ? proxy : source.port());
    std::size_t received = 0;
    std::size_t answer = 0;  // the tunnel's own answer comes first
    if (through_proxy) {
      client.send("CONNECT stream.bench:443 HTTP/1.1\r\n\r\n");
      answer = testkit::kEstablished.size();
    }
    char buffer[1 << 16];
    for (;;) {
      long n = ::recv(client.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    if (received != total + answer) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
void BM_TunnelStream(benchmark::State& state) { stream(state, true); }
void BM_DirectStream(benchmark::State& state) { stream(state, false); }
BENCHMARK(BM_TunnelStream)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectStream)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

int serve() {
  browser_proxy::ProxyOptions options;
  options.blocking = testkit::spawn_detached;
  BrowserProxy proxy(options);
  auto shared = proxy.shared_proxy_address();
  auto view = proxy.start_view_proxy(base::Url::parse("http://localhost:3000/")->origin());
  if (!shared || !view) {
    std::cerr << (shared ? view.error() : shared.error()) << "\n";
    return 1;
  }
  std::cout << *shared << "\n" << (*view)->address() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
